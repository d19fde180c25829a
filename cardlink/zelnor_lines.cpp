/*
 * Turns the card's text lines into typed CardLine values and typed requests into command lines,
 * keeping no state between calls. ParseCardLine expects one line with its terminator already
 * stripped, since a numeric field must end exactly where the string does. The builders append the
 * closing carriage return themselves but check no ranges, so callers validate numbers, masks and
 * names first. Name bytes come out of the parser raw, and NameText is the separate step that makes
 * them displayable UTF-8.
 */
#include "cardlink/zelnor_lines.h"

#include <stdio.h>
#include <string.h>

namespace cardlink {

namespace {

// Level letters as the card reads them: V, A to O set levels 0 to 15; P to
// Z are consumed and set nothing.
size_t ReadLevels(const std::string& s, size_t at, uint16_t* pMask)
{
    // A letter's index is its level: V gives 0, A gives 1, O gives 15. V occurs twice, but strchr
    // finds the first, so index 22 is not reached.
    static const char kTable[] = "VABCDEFGHIJKLMNOPQRSTUVWXYZ";
    uint16_t mask = 0;
    while (at < s.size()) {
        // strchr also matches the string's terminator, so without this test a NUL byte in the line
        // would be consumed as a letter.
        const char* p = s[at] != '\0' ? strchr(kTable, s[at]) : nullptr;
        if (p == nullptr)
            break;
        const long bit = p - kTable;
        if (bit < kLevels)
            mask = static_cast<uint16_t>(mask | (1u << bit));
        ++at;
    }
    *pMask = mask;
    return at;
}

// Up to five decimal digits, as the card writes at most; false if none.
bool ReadNumber(const std::string& s, size_t* pAt, int* pValue)
{
    size_t at = *pAt;
    int v = 0, digits = 0;
    // Five digits keep v at 99999 or less, so it cannot overflow. A sixth digit stays unread and
    // fails the caller's check for a comma or the end of the line.
    while (at < s.size() && s[at] >= '0' && s[at] <= '9' && digits < 5) {
        v = v * 10 + (s[at] - '0');
        ++at;
        ++digits;
    }
    // On failure neither the position nor the value is touched.
    if (digits == 0)
        return false;
    *pAt = at;
    *pValue = v;
    return true;
}

bool ReadRoute(const std::string& s, CardLine* out)
{
    // For ".UVA005,012" the letters V and A give mask 3, reading stops at the first digit, and
    // destination 5 and source 12 follow. Letters P to Z alone leave the mask 0, which is
    // rejected.
    size_t at = ReadLevels(s, 2, &out->levels);
    int dest = 0, src = 0;
    if (out->levels == 0 || !ReadNumber(s, &at, &dest) || at >= s.size() || s[at] != ',')
        return false;
    ++at;
    if (!ReadNumber(s, &at, &src) || at != s.size())
        return false;
    // Source 0 is accepted, destination 0 is not.
    if (dest < 1 || dest > kDests || src < 0 || src > kSources)
        return false;
    out->dest = dest;
    out->source = src;
    return true;
}

// Formats with a single number simply ignore b.
std::string Printf(const char* format, int a, int b = 0)
{
    char buf[64];
    snprintf(buf, sizeof buf, format, a, b);
    return buf;
}

}  // namespace

CardLine ParseCardLine(const std::string& s)
{
    CardLine out;
    if (s.size() < 2 || s[0] != '.') {
        out.kind = CardLine::kInvalid;
        return out;
    }
    const char c = s[1];
    if (s == ".A") {
        out.kind = CardLine::kAck;
    } else if (s == ".E") {
        out.kind = CardLine::kNak;
    } else if (s == ".#01") {
        out.kind = CardLine::kPoll;
    } else if ((c == 'A' || c == 'U') && s.compare(0, 3, ".AT") != 0) {
        // ".AT" is kept out of this branch because T would otherwise be swallowed as a level
        // letter.
        out.kind = ReadRoute(s, &out) ? CardLine::kRoute : CardLine::kInvalid;
        out.update = c == 'U';
    } else if (s.compare(0, 3, ".BA") == 0) {
        size_t at = 3;
        int dest = 0, state = 0;
        out.kind = CardLine::kInvalid;
        // The comma operator steps over the separator before the second number is read.
        if (ReadNumber(s, &at, &dest) && at < s.size() && s[at] == ',' && (++at, ReadNumber(s, &at, &state)) &&
            at == s.size() && dest >= 1 && dest <= kDests) {
            out.kind = CardLine::kLock;
            out.dest = dest;
            // Only 255 means locked; any other number reads as unlocked.
            out.locked = state == 255;
        }
    } else if (s.compare(0, 3, ".RA") == 0 && s.size() > 4) {
        out.kind = CardLine::kInvalid;
        const char k = s[3];
        size_t at = 4;
        int item = 0;
        bool ok = false;
        // These kinds name the item by one level letter, turned into a 1-based position; the
        // others use a number.
        if (k == 'L' || k == 'M') {
            const char* p = s[4] != '\0' ? strchr(kLevelLetters, s[4]) : nullptr;
            ok = p != nullptr;
            item = ok ? static_cast<int>(p - kLevelLetters) + 1 : 0;
            at = 5;
        } else if (strchr("SDTE", k) != nullptr) {
            // S and T are bounded by the sources, D and E by the destinations.
            ok = ReadNumber(s, &at, &item) && item >= 1 && item <= (k == 'S' || k == 'T' ? kSources : kDests);
        }
        if (ok && at < s.size() && s[at] == ',') {
            out.kind = CardLine::kName;
            out.nameKind = k;
            out.item = item;
            // A comma at the very end gives an empty name, as substr may start at the string's
            // end.
            out.text = s.substr(at + 1, 20);
        }
    } else if (s.compare(0, 3, ".QL") == 0) {
        size_t at = 3;
        int q = 0, n = 0;
        out.kind = CardLine::kInvalid;
        // A count of 0 is valid and reports an empty queue.
        if (ReadNumber(s, &at, &q) && at < s.size() && s[at] == ',' && (++at, ReadNumber(s, &at, &n)) &&
            at == s.size() && q >= 1 && q <= kSalvos && n <= 64) {
            out.kind = CardLine::kQueueCount;
            out.queue = q;
            out.count = n;
        }
    }
    return out;
}

bool LevelsFromLetters(const std::string& letters, uint16_t* pMask)
{
    // More letters than levels would have to repeat one, so they fail early. The caller's mask is
    // written only on success.
    if (letters.empty() || letters.size() > static_cast<size_t>(kLevels))
        return false;
    uint16_t mask = 0;
    for (char l : letters) {
        const char* p = l != '\0' ? strchr(kLevelLetters, l) : nullptr;
        if (p == nullptr)
            return false;
        const uint16_t bit = static_cast<uint16_t>(1u << (p - kLevelLetters));
        // A repeated letter is an error here, whereas ReadLevels accepts it.
        if (mask & bit)
            return false;
        mask = static_cast<uint16_t>(mask | bit);
    }
    *pMask = mask;
    return true;
}

std::string LettersFromLevels(uint16_t mask)
{
    std::string s;
    for (int l = 0; l < kLevels; ++l)
        if (mask & (1u << l))
            s += kLevelLetters[l];
    return s;
}

std::string TakeLine(int dest, int source, uint16_t levels)
{
    // Destination 5 and source 12 end the line as "005,012". The width is a minimum, so larger
    // numbers are not cut.
    return ".S" + LettersFromLevels(levels) + Printf("%03d,%03d\r", dest, source);
}

std::string InterrogateLine(int dest, uint16_t levels)
{
    return ".I" + LettersFromLevels(levels) + Printf("%03d\r", dest);
}

std::string LockInterrogateAllLine()
{
    return Printf(".BI1-%d\r", kDests);
}

std::string LockInterrogateLine(int dest)
{
    return Printf(".BI%03d\r", dest);
}

std::string LockLine(int dest, bool lock)
{
    return Printf(lock ? ".BL%03d\r" : ".BU%03d\r", dest);
}

std::string ReadNameLine(char kind, int item)
{
    // Levels go out as a letter, other kinds as a number. The mask keeps the index within sixteen
    // letters, so item 17 would address level 1 again.
    if (kind == 'L')
        return std::string(".RL") + kLevelLetters[(item - 1) & 15] + "\r";
    return std::string(".R") + kind + Printf("%03d\r", item);
}

std::string WriteNameLine(char kind, int item, const std::string& name)
{
    if (kind == 'L')
        return std::string(".WL") + kLevelLetters[(item - 1) & 15] + "," + name + "\r";
    // The name is inserted as it stands; a carriage return in it would end the command early,
    // which ValidName rules out.
    return std::string(".W") + kind + Printf("%03d,", item) + name + "\r";
}

std::string QueueListLine(int queue)
{
    return Printf(".QL%d\r", queue);
}

std::string FireSalvoLine(int salvo)
{
    return Printf(".F%03d\r", salvo);
}

bool ValidName(const std::string& name)
{
    if (name.empty() || name.size() > static_cast<size_t>(kNameMax))
        return false;
    // Printable ASCII only, commas and spaces included.
    for (unsigned char c : name)
        if (c < 32 || c > 126)
            return false;
    return true;
}

namespace {

// Length of the well-formed UTF-8 sequence at s[at] (shortest form, no
// surrogates, at most U+10FFFF), 0 if there is none.
size_t Utf8Sequence(const std::string& s, size_t at)
{
    const unsigned char c = static_cast<unsigned char>(s[at]);
    size_t n;
    // The narrowed bounds reject what the lead byte alone cannot: E0 9F BF would spell U+07FF in
    // three bytes instead of two, and ED A0 80 would be the surrogate U+D800.
    unsigned lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80)
        return 1;
    // C0 and C1 are left out because they could only encode values below 0x80.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the string counts as malformed.
    if (at + n > s.size())
        return 0;
    for (size_t i = 1; i < n; ++i) {
        const unsigned char b = static_cast<unsigned char>(s[at + i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF))
            return 0;
    }
    return n;
}

bool ValidUtf8(const std::string& s)
{
    for (size_t at = 0; at < s.size();) {
        const size_t n = Utf8Sequence(s, at);
        if (n == 0)
            return false;
        at += n;
    }
    return true;
}

}  // namespace

std::string NameText(const std::string& bytes)
{
    // Decided once for the whole name: a single malformed sequence makes every byte from 0x80 up
    // read as Latin-1.
    const bool utf8 = ValidUtf8(bytes);
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        // 0x80 to 0x9F are control codes in Latin-1 but ordinary continuation bytes in UTF-8,
        // hence the utf8 test.
        if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80 && c < 0xA0)) {
            out += '?';
        } else if (c < 0x80 || utf8) {
            out += static_cast<char>(c);
        } else {
            // Latin-1 codes equal Unicode code points, so two bytes suffice: E9 becomes C3 A9. The
            // result can therefore be longer than the input.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

}  // namespace cardlink
