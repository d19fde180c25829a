/*
 * Keeps the poll records of a Vebus master and the two lists that give its round-robin order.
 * SetPanelState moves a record between the lists, and Advance steps a list's cursor to the next
 * device to poll. Nothing here locks, so callers must hold their protocol's lock across a call and
 * while they use the record it returns.
 */
#include "common/vebus/vebus_device.h"

#include <initializer_list>

void CVebusDevice::Clear()
{
    Next = nullptr;
    Previous = nullptr;
    Parent = nullptr;
    VebusId = 0;
    Valid = false;
    ReplyExpected = false;
    State = VPANEL_STATE_END;
    RemainInState = 0;
    ErrorCounter = 0;
    Handle = nullptr;
    SecondaryHandle = nullptr;
    MaxOffPollResponseMs = 5;
    MaxOnPollResponseMs = 10;
    OnlinePollCount = 0;
    LastRxComms = 0;
    LastTxComms = 0;
    EverHeard = false;
    OfflineWhy = OFFLINE_NEVER_ANSWERED;
}

const char* OfflineWhyText(eOfflineWhy why)
{
    switch (why) {
    case OFFLINE_NO_CONFIGURATION:
        return "configuration file missing or refused";
    case OFFLINE_MODEL_NOT_HOSTED:
        return "model not hosted";
    case OFFLINE_POOL_FULL:
        return "no panel object free (pool full)";
    case OFFLINE_STOPPED_ANSWERING:
        return "stopped answering";
    case OFFLINE_NAKS:
        return "seven NAKs in a row";
    case OFFLINE_RECONFIGURING:
        return "reconfiguration asked for";
    case OFFLINE_NOT_IN_CONTROL:
        return "the card is not in control of the bus";
    // OFFLINE_NEVER_ANSWERED, the default set by Clear, has no case of its own and gets its text
    // here.
    default:
        return "never answered";
    }
}

CVebusDeviceTable::CVebusDeviceTable() : m_lastOfflineDevice(nullptr), m_lastOnlineDevice(nullptr)
{
    Reset();
}

void CVebusDeviceTable::Reset()
{
    // The lists are emptied before the records are cleared, because Clear wipes the links that
    // chain them.
    m_deviceList[0].Reset();
    m_deviceList[1].Reset();
    m_lastOfflineDevice = nullptr;
    m_lastOnlineDevice = nullptr;
    for (int i = 0; i < kDevices; ++i)
        m_devices[i].Clear();
}

void CVebusDeviceTable::ClearDevices()
{
    m_lastOfflineDevice = nullptr;
    m_lastOnlineDevice = nullptr;
    for (int i = 0; i < kDevices; ++i) {
        CVebusDevice& d = m_devices[i];
        if (!d.Valid)
            continue;
        for (CLinkedList& l : m_deviceList)
            if (l.IsMemberOf(&d))
                l.Remove(&d);
        // Unlike Reset, this leaves the other fields, such as the handles and response times, as
        // they were.
        d.Valid = false;
        d.State = VPANEL_STATE_END;
    }
}

CVebusDevice* CVebusDeviceTable::Device(int vebusId)
{
    return vebusId >= 0 && vebusId < kDevices ? &m_devices[vebusId] : nullptr;
}

CVebusDevice* CVebusDeviceTable::ValidDevice(int vebusId)
{
    CVebusDevice* d = Device(vebusId);
    return d != nullptr && d->Valid ? d : nullptr;
}

bool CVebusDeviceTable::SetPanelState(eVPanelState state, CVebusDevice* device, int remainTime)
{
    if (device == nullptr || (state != VPANEL_OFFLINE && state != VPANEL_ONLINE))
        return false;
    for (eVPanelState s : {VPANEL_OFFLINE, VPANEL_ONLINE}) {
        CLinkedList& l = List(s);
        // The cursor must step back before the removal, while the device still has its neighbours.
        // With A, B, C online and the cursor on B, taking B out leaves it on A, so the next poll
        // goes to C and skips nobody.
        if (Cursor(s) == device)
            Cursor(s) = static_cast<CVebusDevice*>(l.GetPrevious(device, false));
        if (l.IsMemberOf(device))
            l.Remove(device);
    }
    device->RemainInState = remainTime;
    device->State = state;
    return List(state).InsertLast(device);
}

CVebusDevice* CVebusDeviceTable::Advance(eVPanelState state)
{
    CLinkedList& l = List(state);
    // A reference, so that the step below is stored in the table for the next call. With a single
    // device in the list, the wrap returns that device each time.
    CVebusDevice*& cursor = Cursor(state);
    cursor = static_cast<CVebusDevice*>(l.GetNext(cursor, true));
    return cursor;
}
