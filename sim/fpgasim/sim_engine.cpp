/*
 * Turns each request message into an ioctl on the loaded driver, whose SPI words reach the FPGA
 * model through SlaveWord. Start puts up the bus, the driver and the open file in that order, and
 * Stop releases them in reverse. Until Start succeeds, a well-formed request is answered with
 * -ENODEV.
 */
#include "sim/fpgasim/sim_engine.h"

#include <errno.h>

#include "drivers/fpga_spi/kapi.h"

CSimEngine::~CSimEngine()
{
    Stop();
}

uint16_t CSimEngine::SlaveWord(void* ctx, uint16_t tx, unsigned bits, unsigned cs)
{
    return static_cast<CSimEngine*>(ctx)->m_model.Clock(tx, bits, cs);
}

bool CSimEngine::Start(int* pError)
{
    if (m_loaded)
        return true;
    struct davinci_spi_slave slave = {&CSimEngine::SlaveWord, this};
    davinci_sim_init(&m_davinci, &slave);
    struct kapi_user_bus bus = davinci_sim_bus(&m_davinci);
    kapi_user_set_bus(&bus);
    int ret = spibridge_load();
    if (ret == 0) {
        ret = kapi_user_open("fpga-reg", &m_file);
        if (ret != 0)
            spibridge_unload();
    }
    if (ret != 0) {
        // Start undoes its own steps here, because m_loaded is still false and Stop would return
        // at once.
        kapi_user_set_bus(nullptr);
        *pError = ret;
        return false;
    }
    m_loaded = true;
    return true;
}

void CSimEngine::Stop()
{
    if (!m_loaded)
        return;
    kapi_user_close(&m_file);
    spibridge_unload();
    kapi_user_set_bus(nullptr);
    m_loaded = false;
}

size_t CSimEngine::HandleMessage(const uint8_t* pMsg, size_t length, uint8_t reply[FPGA_WIRE_REPLY])
{
    struct fpga_wire_request req;
    int result = fpga_wire_decode_request(pMsg, length, &req);
    uint16_t data = 0;
    if (result == 0 && !m_loaded)
        result = -ENODEV;
    // The card's driver knows only the card's number and refuses another of
    // its type with -EINVAL; this host's own form of the request would slip
    // through the translation and be carried out.
    if (result == 0 && SPI_XFER_16_REQ != SPI_XFER_16_REQ_CARD && req.request == SPI_XFER_16_REQ)
        result = -EINVAL;
    if (result == 0) {
        struct spi_xfer_16 xfer = {};
        xfer.priority = req.priority;
        xfer.addr = req.addr;
        xfer.data.size = req.size;
        for (uint32_t i = 0; i < req.size; ++i)
            m_words[i] = fpga_wire_word(&req, i);
        // One word travels inside the request itself; any other size, such as 3, passes a pointer
        // to m_words.
        if (req.size == 1)
            xfer.data.u.data = m_words[0];
        else
            xfer.data.u.p_data = m_words;
        long ret = kapi_user_ioctl(&m_file, fpga_wire_request_to_host(req.request),
                                   reinterpret_cast<unsigned long>(&xfer));
        result = static_cast<int>(ret);
        // Only a single-word transfer leaves a value in the union; otherwise it holds the pointer,
        // so data stays 0.
        if (req.size == 1)
            data = xfer.data.u.data;
    }
    // Failures also get a full-length reply, with the error carried in result.
    fpga_wire_encode_reply(reply, result, data);
    return FPGA_WIRE_REPLY;
}
