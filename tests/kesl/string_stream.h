// An in-memory stream for the KESL tests: the text is handed out in pieces
// of at most `chunk` bytes per refill, so token and comment boundaries can
// fall anywhere.
#pragma once

#include <string>

#include "lib/util/estreambuf.h"

class StringStream : public EStreamBuf {
public:
    explicit StringStream(const std::string& text, size_t chunk = 1u << 20, bool good = true)
        : m_text(text), m_chunk(chunk), m_pos(0), m_good(good)
    {
    }
    bool good() override { return m_good; }
    int sync() override { return 0; }
    int underflow() override
    {
        if (m_pos >= m_text.size())
            return -1;
        size_t n = m_text.size() - m_pos < m_chunk ? m_text.size() - m_pos : m_chunk;
        m_window.assign(m_text, m_pos, n);
        m_pos += n;
        gbegin_ = gnext_ = reinterpret_cast<unsigned char*>(&m_window[0]);
        gend_ = gbegin_ + n;
        return *gnext_;
    }

private:
    std::string m_text;
    size_t m_chunk;
    size_t m_pos;
    bool m_good;
    std::string m_window;
};
