/*
 * Hashes one user's lines from the passwd and shadow files into a 64-bit stamp, and detects
 * changes to either file from its stat data. AccountStamp runs one hash through passwd, then
 * shadow, so the order counts. AccountWatch keeps its last look at both files, and each call of
 * Changed replaces it.
 */
#include "web/accounts.h"

#include <sys/stat.h>

#include <fstream>

#include "platform_linux/card_root.h"

namespace webpanel {

namespace {

void Mix(uint64_t* pHash, const std::string& text)
{
    for (unsigned char c : text) {
        *pHash ^= c;
        *pHash *= 1099511628211ull;
    }
    *pHash ^= '\n';
    *pHash *= 1099511628211ull;
}

bool AddLinesOf(const char* cardPath, const std::string& user, uint64_t* pHash)
{
    char path[CARD_PATH_MAX];
    if (!CardPath(cardPath, path, sizeof path))
        return false;
    std::ifstream in(path);
    std::string line;
    bool found = false;
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so "ann" does not match the line of "anna".
        if (line.size() > user.size() && line.compare(0, user.size(), user) == 0 && line[user.size()] == ':') {
            Mix(pHash, line);
            found = true;
        }
    }
    return found;
}

}  // namespace

uint64_t AccountStamp(const std::string& user)
{
    uint64_t hash = 14695981039346656037ull;
    const bool passwd = AddLinesOf(CARD_PASSWD, user, &hash);
    const bool shadow = AddLinesOf(CARD_SHADOW, user, &hash);
    if (!passwd && !shadow)
        return 0;
    // 0 is reserved for a user without lines, so a hash of 0 becomes 1.
    return hash == 0 ? 1 : hash;
}

AccountWatch::AccountWatch() : m_passwd(Look(CARD_PASSWD)), m_shadow(Look(CARD_SHADOW)) {}

AccountWatch::Seen AccountWatch::Look(const char* cardPath)
{
    // A file that can't be looked at keeps size -1, so its appearing or vanishing counts as a
    // change.
    Seen s;
    char path[CARD_PATH_MAX];
    struct stat st;
    if (CardPath(cardPath, path, sizeof path) && stat(path, &st) == 0) {
        s.ino = st.st_ino;
        s.size = st.st_size;
        s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}

bool AccountWatch::Changed()
{
    const Seen p = Look(CARD_PASSWD), s = Look(CARD_SHADOW);
    const bool changed = p != m_passwd || s != m_shadow;
    m_passwd = p;
    m_shadow = s;
    return changed;
}

}  // namespace webpanel
