/*
 * Moves bytes between a lower stream and the coder that a derived class supplies. open() resets
 * positions and flags and starts the coder; from then on in_buf_ is either the put area or the
 * store of coded input, and out_buf_ takes what the coder yields. Reads run through underflow(),
 * while overflow(), sync() and close() share drain_put_area(). err_ stays set until the next
 * open(), and a writer has to call close(), because only there does the coder give up the bytes it
 * holds back.
 */
#include "lib/util/ecompbuf.h"

#include <stdio.h>
#include <string.h>

ECompBuf::ECompBuf(unsigned char* in, unsigned long in_size, unsigned char* out, unsigned long out_size,
                   unsigned long putback_size)
    : compress_(false), sb_(nullptr), in_buf_(in), out_buf_(out), in_size_(in_size), out_size_(out_size),
      putback_size_(putback_size), in_pos_(0), in_len_(0), in_eof_(false), open_(false), eof_(false), err_(false),
      h_(nullptr)
{
}

ECompBuf* ECompBuf::open(EStreamBuf* sb, char mode)
{
    if (open_ || sb == nullptr || (mode != 'r' && mode != 'w'))
        return nullptr;
    if (in_buf_ == nullptr || out_buf_ == nullptr || in_size_ == 0 || out_size_ == 0 || putback_size_ >= out_size_)
        return nullptr;
    sb_ = sb;
    compress_ = mode == 'w';
    in_pos_ = 0;
    in_len_ = 0;
    in_eof_ = false;
    eof_ = false;
    err_ = false;
    setg(out_buf_, out_buf_, out_buf_);
    if (compress_) {
        setp(in_buf_, in_buf_ + in_size_);
        init_compress();
    } else {
        setp(nullptr, nullptr);
        init_decompress();
    }
    open_ = true;
    return this;
}

int ECompBuf::close()
{
    if (!open_) {
        printf("ECompBuf::close allready closed(%p)\n", static_cast<void*>(this));
        fflush(stdout);
        return -1;
    }
    if (compress_ && !err_) {
        if (drain_put_area()) {
            // A round yields at most out_size_ bytes, so a long remainder takes several. The first
            // round may be empty; a later empty one without ECOMP_END is an error, or the loop
            // would not end.
            for (int guard = 0;; ++guard) {
                unsigned long outLen = out_size_;
                int r = finish_compress(out_buf_, outLen);
                if (!write_out(outLen))
                    break;
                if (r == ECOMP_END)
                    break;
                if (r < 0 || (outLen == 0 && guard > 0)) {
                    err_ = true;
                    break;
                }
            }
        }
        sb_->sync();
    }
    open_ = false;
    setg(out_buf_, out_buf_, out_buf_);
    setp(nullptr, nullptr);
    return err_ ? -1 : 0;
}

int ECompBuf::underflow()
{
    if (!open_ || compress_)
        return ESTREAM_EOF;
    if (gnext_ < gend_)
        return *gnext_;
    if (eof_)
        return ESTREAM_EOF;

    // With putback_size_ 8 and 20 bytes read, keep is 8; with 5 read it is 5. Since open()
    // requires putback_size_ below out_size_, room for new output remains.
    unsigned long keep = static_cast<unsigned long>(gnext_ - gbegin_);
    if (keep > putback_size_)
        keep = putback_size_;
    memmove(out_buf_, gnext_ - keep, keep);
    setg(out_buf_, out_buf_ + keep, out_buf_ + keep);

    bool stalled = false;
    for (;;) {
        unsigned long avail = in_len_ - in_pos_;
        // The coder can leave bytes it cannot use yet, such as 3 bytes of a 4-byte token. They
        // move to the front and new input lands behind them, which completes the token.
        if ((avail == 0 || stalled) && !in_eof_) {
            if (avail == in_size_) {
                // A coder that cannot move with a full input buffer would spin.
                eof_ = err_ = true;
                return ESTREAM_EOF;
            }
            memmove(in_buf_, in_buf_ + in_pos_, avail);
            in_pos_ = 0;
            unsigned long got = sb_->sgetn(in_buf_ + avail, in_size_ - avail);
            if (got == 0) {
                in_eof_ = true;
                // A stream below that broke off makes this one broken too,
                // so the top of a chain tells a corrupt file from its end.
                if (sb_->failed())
                    err_ = true;
            }
            in_len_ = avail + got;
            avail = in_len_;
            stalled = false;
        }
        unsigned long inLen = avail;
        unsigned long outLen = out_size_ - keep;
        int r = decompress(in_buf_ + in_pos_, out_buf_ + keep, inLen, outLen);
        in_pos_ += inLen;
        if (r < 0)
            eof_ = err_ = true;
        else if (r == ECOMP_END)
            eof_ = true;
        if (outLen > 0) {
            setg(out_buf_, out_buf_ + keep, out_buf_ + keep + outLen);
            return *gnext_;
        }
        if (eof_)
            return ESTREAM_EOF;
        // Nothing was used and nothing produced. stalled forces a refill although avail is not
        // zero; once the input has ended, the leftover cannot be completed and reading stops
        // without setting err_.
        if (inLen == 0) {
            if (in_eof_) {
                eof_ = true;
                return ESTREAM_EOF;
            }
            stalled = true;
        }
    }
}

bool ECompBuf::write_out(unsigned long n)
{
    if (n == 0)
        return true;
    if (sb_->xsputn(out_buf_, n) != n) {
        err_ = true;
        return false;
    }
    return true;
}

bool ECompBuf::drain_put_area()
{
    unsigned long total = static_cast<unsigned long>(pnext_ - pbegin_);
    unsigned long done = 0;
    // compress() may stop early when the output is full, so done advances by what it really used.
    while (done < total && !err_) {
        unsigned long inLen = total - done;
        unsigned long outLen = out_size_;
        int r = compress(pbegin_ + done, out_buf_, inLen, outLen);
        if (r < 0 || (inLen == 0 && outLen == 0)) {
            err_ = true;
            break;
        }
        done += inLen;
        if (!write_out(outLen))
            break;
    }
    pnext_ = pbegin_;
    return !err_;
}

int ECompBuf::overflow(int c)
{
    if (!open_ || !compress_ || err_)
        return ESTREAM_EOF;
    // Draining resets pnext_ to the start of the put area, which gives c its slot.
    if (!drain_put_area())
        return ESTREAM_EOF;
    if (c == ESTREAM_EOF)
        return 0;
    *pnext_++ = static_cast<unsigned char>(c);
    return c;
}

int ECompBuf::sync()
{
    if (!open_ || !compress_)
        return 0;
    return drain_put_area() ? 0 : -1;
}
