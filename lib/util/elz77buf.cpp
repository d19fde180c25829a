/*
 * Packs bytes into literal and copy tokens and unpacks them again, stopping and resuming wherever
 * input or output runs out. The decoder keeps its unfinished token and a ring of recent output in
 * hdr_. The encoder collects input in work_->data, finds earlier occurrences through tables of
 * stream positions, and builds one token at a time in tok_, which is drained before the next is
 * made. An init call must come first, as it sets the magic that the coding calls check, and
 * compress_finalize() must follow the last compress() to code the withheld look-ahead.
 */
#include "lib/util/elz77buf.h"

#include <string.h>

namespace {

// Look-ahead the encoder wants before it codes a token: the longest copy,
// or a literal run whose end needs a 4-byte match test.
const uint32_t kLookAhead = LZ77_MAX_COPY + 5;
// Must not be less than LZ77_MAX_DISTANCE, so that a candidate accepted by the distance test still
// has its bytes in data after a slide.
const uint32_t kHistory = 32768;

// Keeps the top 15 bits of the product as a table index. Different triples can share an index, so
// users of the chain compare the real bytes.
inline unsigned Hash3(const unsigned char* p)
{
    uint32_t v = (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
    return (v * 2654435761u) >> (32 - SLz77CompressWork::kHashBits);
}

// Reads p[3] as well, so four bytes must be present at p.
inline unsigned Hash4(const unsigned char* p)
{
    uint32_t v = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                 (static_cast<uint32_t>(p[2]) << 8) | p[3];
    return (v * 2246822519u) >> (32 - SLz77CompressWork::kHashBits);
}

}  // namespace

ELZ77Buf::ELZ77Buf(unsigned char* in, unsigned long in_size, unsigned char* out, unsigned long out_size,
                   unsigned long putback_size, unsigned char* window, unsigned long window_size)
    : ECompBuf(in, in_size, out, out_size, putback_size), hdr_(), tail_bytes_(0), tail_first_(0),
      last_run_of_one_(false), window_(window), window_size_(window_size),
      work_(nullptr), tok_len_(0), tok_pos_(0)
{
    h_ = &hdr_;
}

void ELZ77Buf::init_decompress()
{
    memset(&hdr_, 0, sizeof hdr_);
    hdr_.type = 1;
    tail_bytes_ = 0;
    tail_first_ = 0;
    last_run_of_one_ = false;
    if (window_ == nullptr || window_size_ == 0 || window_size_ > UINT32_MAX)
        return;  // magic stays null: decoding reports an error
    hdr_.magic = &hdr_;
    hdr_.total_length = static_cast<uint32_t>(window_size_);
    hdr_.buffer = window_;
}

// Once the ring is full the new byte replaces the oldest: with a window of 4 holding a b c d, e
// overwrites a and start becomes 1.
void ELZ77Buf::remember(unsigned char c)
{
    if (hdr_.length < hdr_.total_length) {
        uint32_t at = hdr_.start + hdr_.length;
        if (at >= hdr_.total_length)
            at -= hdr_.total_length;
        hdr_.buffer[at] = c;
        ++hdr_.length;
    } else {
        hdr_.buffer[hdr_.start] = c;
        if (++hdr_.start == hdr_.total_length)
            hdr_.start = 0;
    }
}

// Finishes the token in progress before it parses another, so a call can end anywhere inside a run
// or copy. For the input 00 03 61 62 63 FF FF 00 05 the literal run gives abc, then v is -1 and n
// is 5, which repeats the c five times: 8 bytes in all.
int ELZ77Buf::decompress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen)
{
    const unsigned long inAvail = inLen;
    const unsigned long outAvail = outLen;
    unsigned long used = 0;
    unsigned long produced = 0;
    int result = ECOMP_MORE;
    inLen = 0;
    outLen = 0;
    if (hdr_.magic != &hdr_ || hdr_.type != 1)
        return ECOMP_ERR_CORRUPT;
    for (;;) {
        // Noted in every round, so the values of the last round are there when cut_short() asks
        // after the input has ended.
        tail_bytes_ = inAvail - used;
        tail_first_ = tail_bytes_ > 0 ? in[used] : 0;
        if (hdr_.count > 0) {
            if (hdr_.offset > 0) {
                while (hdr_.count > 0 && used < inAvail && produced < outAvail) {
                    const unsigned char c = in[used++];
                    out[produced++] = c;
                    remember(c);
                    --hdr_.count;
                }
            } else {
                while (hdr_.count > 0 && produced < outAvail) {
                    // The source moves along by itself, because remember() raises either length or
                    // start by one. With 3 bytes held and distance 1 it reads index 2 and writes
                    // index 3, then reads index 3. The check against hdr_.length at the token's
                    // start keeps the subtraction within the history.
                    uint32_t at = hdr_.start + hdr_.length - hdr_.distance;
                    if (at >= hdr_.total_length)
                        at -= hdr_.total_length;
                    const unsigned char c = hdr_.buffer[at];
                    out[produced++] = c;
                    remember(c);
                    --hdr_.count;
                }
            }
            if (hdr_.count > 0)
                break;  // input or output ran out inside the token
            hdr_.offset = 0;
            continue;
        }
        // Unread bytes are not counted in inLen, so the caller must offer them again with more
        // input behind them.
        if (inAvail - used < 4)
            break;
        const int16_t v = static_cast<int16_t>((in[used] << 8) | in[used + 1]);
        if (v == 0) {
            result = ECOMP_ERR_CORRUPT;
            break;
        }
        last_run_of_one_ = v == 1;
        if (v > 0) {
            hdr_.offset = v;
            hdr_.count = static_cast<uint16_t>(v);
            used += 2;
            continue;
        }
        const uint16_t n = static_cast<uint16_t>((in[used + 2] << 8) | in[used + 3]);
        // Widened before negating, since -32768 has no positive counterpart in 16 bits.
        const uint32_t distance = static_cast<uint32_t>(-static_cast<int32_t>(v));
        if (n == 0 || distance > hdr_.length) {
            result = ECOMP_ERR_CORRUPT;
            break;
        }
        hdr_.offset = v;
        hdr_.distance = distance;
        hdr_.count = n;
        used += 4;
    }
    inLen = used;
    outLen = produced;
    return result;
}

bool ELZ77Buf::cut_short() const
{
    if (hdr_.count > 0)
        return true;
    return tail_bytes_ != 0 && !(tail_bytes_ == 1 && tail_first_ == 0 && last_run_of_one_);
}

// Filling the tables with 0xff bytes makes each 64-bit entry -1, which the searches take as the
// end of a chain. Without working memory the magic stays null and compress() reports an error.
void ELZ77Buf::init_compress()
{
    memset(&hdr_, 0, sizeof hdr_);
    hdr_.type = 0;
    tok_len_ = tok_pos_ = 0;
    if (work_ == nullptr)
        return;
    hdr_.magic = &hdr_;
    memset(work_->head3, 0xff, sizeof work_->head3);
    memset(work_->prev3, 0xff, sizeof work_->prev3);
    memset(work_->head4, 0xff, sizeof work_->head4);
    memset(work_->prev4, 0xff, sizeof work_->prev4);
    memset(work_->last2, 0xff, sizeof work_->last2);
    memset(work_->last1, 0xff, sizeof work_->last1);
    work_->base = 0;
    work_->fill = 0;
    work_->pos = 0;
    work_->inserted = 0;
    work_->tail = false;
}

// Enters the positions below pos, but not pos itself, so a search cannot find its own start.
// Calling it again for the same position does nothing. Positions count from the start of the
// stream. Positions 100 and 32868 share slot 100 of a prev table, yet a link is overwritten only
// when its position is 32768 back, beyond the farthest match allowed.
void ELZ77Buf::insert_upto(uint32_t pos)
{
    SLz77CompressWork& w = *work_;
    const int64_t until = w.base + pos;
    for (; w.inserted < until; ++w.inserted) {
        const uint32_t ix = static_cast<uint32_t>(w.inserted - w.base);
        const unsigned char* p = w.data + ix;
        if (ix + 3 <= w.fill) {
            const unsigned h = Hash3(p);
            w.prev3[w.inserted & 32767] = w.head3[h];
            w.head3[h] = w.inserted;
        }
        if (ix + 4 <= w.fill) {
            const unsigned h = Hash4(p);
            w.prev4[w.inserted & 32767] = w.head4[h];
            w.head4[h] = w.inserted;
        }
        if (ix + 2 <= w.fill)
            w.last2[(p[0] << 8) | p[1]] = w.inserted;
        w.last1[p[0]] = w.inserted;
    }
}

// Longest match for the bytes at pos (at most limit long) within the last
// LZ77_MAX_DISTANCE bytes; 0 when the byte was not seen there at all.
unsigned ELZ77Buf::match_at(uint32_t pos, uint32_t limit, uint32_t* pDistance)
{
    SLz77CompressWork& w = *work_;
    insert_upto(pos);
    const int64_t here = w.base + pos;
    const unsigned char* p = w.data + pos;
    unsigned best = 0;
    uint32_t bestDistance = 0;
    // Returns false to end the walk: chains run from newer to older positions, so everything after
    // a candidate that is too far away is farther still.
    auto tryAt = [&](int64_t cand) {
        if (cand < 0 || here - cand > LZ77_MAX_DISTANCE)
            return false;
        const unsigned char* c = w.data + (cand - w.base);
        // Only a candidate that also matches at byte `best` can be longer:
        // the others are passed over at the cost of one comparison.
        if (best > 0 && (best >= limit || c[best] != p[best]))
            return true;
        unsigned len = 0;
        // The candidate may run into the bytes at pos itself. In aaaaa, position 1 matches
        // position 0 for 4 bytes at distance 1, which the decoder reproduces by copying byte by
        // byte.
        while (len < limit && c[len] == p[len])
            ++len;
        // Strictly longer, so among equal lengths the nearest candidate wins.
        if (len > best) {
            best = len;
            bestDistance = static_cast<uint32_t>(here - cand);
        }
        return true;
    };
    // The whole chain within the window: the longest match, as the rule asks.
    // A match of 4 bytes or more is on the 4-byte chain; without one, the
    // first 3-byte match is the longest.
    if (limit >= 4) {
        int64_t cand = w.head4[Hash4(p)];
        while (best < limit && tryAt(cand))
            cand = w.prev4[cand & 32767];
    }
    if (best < 3 && limit >= 3) {
        int64_t cand = w.head3[Hash3(p)];
        while (best < 3 && tryAt(cand))
            cand = w.prev3[cand & 32767];
    }
    // Indexed by the exact byte pair, so no chain is needed: if the latest occurrence is out of
    // range, older ones are too.
    if (best < 2 && limit >= 2)
        tryAt(w.last2[(p[0] << 8) | p[1]]);
    if (best < 1 && limit >= 1)
        tryAt(w.last1[p[0]]);
    *pDistance = bestDistance;
    return best;
}

// Stops at the first match that is long enough, without looking for the longest. minLen must be at
// least 3, because the shorter hash already reads 3 bytes.
bool ELZ77Buf::has_match(uint32_t pos, unsigned minLen)
{
    SLz77CompressWork& w = *work_;
    if (pos + minLen > w.fill)
        return false;
    insert_upto(pos);
    const int64_t here = w.base + pos;
    const unsigned char* p = w.data + pos;
    // A match of minLen >= 4 bytes is on the 4-byte chain.
    const bool four = minLen >= 4;
    int64_t cand = four ? w.head4[Hash4(p)] : w.head3[Hash3(p)];
    for (;;) {
        if (cand < 0 || here - cand > LZ77_MAX_DISTANCE)
            return false;
        const unsigned char* c = w.data + (cand - w.base);
        unsigned len = 0;
        while (len < minLen && c[len] == p[len])
            ++len;
        if (len == minLen)
            return true;
        cand = four ? w.prev4[cand & 32767] : w.prev3[cand & 32767];
    }
    return false;
}

// Drains tok_, then codes the next token, until output or input runs short. With final set, aaaaa
// becomes 00 01 61, since the first byte is new and a 4-byte match begins right after it, and then
// FF FF 00 04.
int ELZ77Buf::code_tokens(unsigned char* out, unsigned long& produced, unsigned long avail, bool final)
{
    SLz77CompressWork& w = *work_;
    for (;;) {
        while (tok_pos_ < tok_len_ && produced < avail)
            out[produced++] = tok_[tok_pos_++];
        if (tok_pos_ < tok_len_)
            return ECOMP_MORE;
        tok_len_ = tok_pos_ = 0;
        const uint32_t left = w.fill - w.pos;
        // Before the end of the stream, coding waits for 65540 bytes, since a match measured
        // against a part-filled buffer could come out too short.
        if (left == 0 || (!final && left < kLookAhead))
            return final ? ECOMP_END : ECOMP_MORE;

        const uint32_t limit = left < LZ77_MAX_COPY ? left : LZ77_MAX_COPY;
        uint32_t distance = 0;
        const unsigned len = match_at(w.pos, limit, &distance);
        // Even a one-byte match becomes a copy token, so a literal run starts only at a byte
        // absent from the window.
        if (len >= 1) {
            const int32_t v = -static_cast<int32_t>(distance);
            tok_[0] = static_cast<unsigned char>((v >> 8) & 0xff);
            tok_[1] = static_cast<unsigned char>(v & 0xff);
            tok_[2] = static_cast<unsigned char>(len >> 8);
            tok_[3] = static_cast<unsigned char>(len & 0xff);
            tok_len_ = 4;
            w.pos += len;
            w.tail = false;
            continue;
        }
        uint32_t end = w.pos + 1;
        // Inside a run, shorter matches are passed over; only one of 4 bytes, the size of a copy
        // token, ends it.
        while (end - w.pos < LZ77_MAX_LITERAL && end < w.fill && !has_match(end, LZ77_MIN_LITERAL_BREAK))
            ++end;
        const uint32_t run = end - w.pos;
        tok_[0] = static_cast<unsigned char>(run >> 8);
        tok_[1] = static_cast<unsigned char>(run & 0xff);
        memcpy(tok_ + 2, w.data + w.pos, run);
        tok_len_ = 2 + run;
        w.pos = end;
        w.tail = run == 1;
    }
}

int ELZ77Buf::compress(const unsigned char* in, unsigned char* out, unsigned long& inLen, unsigned long& outLen)
{
    const unsigned long inAvail = inLen;
    const unsigned long outAvail = outLen;
    unsigned long used = 0;
    unsigned long produced = 0;
    inLen = 0;
    outLen = 0;
    if (work_ == nullptr || hdr_.magic != &hdr_ || hdr_.type != 0)
        return ECOMP_ERR_CORRUPT;
    SLz77CompressWork& w = *work_;
    for (;;) {
        code_tokens(out, produced, outAvail, false);
        if (tok_pos_ < tok_len_ || used == inAvail)
            break;
        // With no token pending, fewer than 65540 bytes are left to code, so in a full buffer of
        // 262144 pos is at least 196605 and the slide frees at least 163837 bytes.
        if (w.fill == SLz77CompressWork::kData) {
            // Slide: keep the history a copy may reach back into.
            const uint32_t keepFrom = w.pos > kHistory ? w.pos - kHistory : 0;
            if (keepFrom == 0)
                break;  // cannot happen: the look-ahead is far below the buffer size
            // Has to precede the move: after a long copy the tables can lag up to 65535 positions
            // behind pos, and the bytes to be hashed would be gone.
            insert_upto(w.pos);
            memmove(w.data, w.data + keepFrom, w.fill - keepFrom);
            w.fill -= keepFrom;
            w.pos -= keepFrom;
            // Raising base by what pos lost keeps base + pos unchanged, so the positions in the
            // tables stay valid.
            w.base += keepFrom;
        }
        unsigned long take = SLz77CompressWork::kData - w.fill;
        if (take > inAvail - used)
            take = inAvail - used;
        memcpy(w.data + w.fill, in + used, take);
        w.fill += static_cast<uint32_t>(take);
        used += take;
    }
    inLen = used;
    outLen = produced;
    return ECOMP_MORE;
}

// May be called repeatedly with fresh output space; ECOMP_END comes only when tok_ is drained too.
int ELZ77Buf::compress_finalize(unsigned char* out, unsigned long& outLen)
{
    const unsigned long outAvail = outLen;
    unsigned long produced = 0;
    outLen = 0;
    if (work_ == nullptr || hdr_.magic != &hdr_ || hdr_.type != 0)
        return ECOMP_ERR_CORRUPT;
    int r = code_tokens(out, produced, outAvail, true);
    if (r == ECOMP_END && work_->tail) {
        // A stream ending in a one-byte literal run is 3 bytes short of the 4
        // a reader needs to start a token, so that byte would be lost; one
        // byte more lets the run be read and is itself never read.
        tok_[0] = 0;
        tok_len_ = 1;
        tok_pos_ = 0;
        // Cleared at once, so that a further call, needed when the output was full, does not add
        // the byte again.
        work_->tail = false;
        r = code_tokens(out, produced, outAvail, true);
    }
    outLen = produced;
    return r;
}
