// What webpanel watches of the card root's account database: a stamp of one
// user's entries (which a new password changes), and whether the files
// changed at all since the last look.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>

namespace webpanel {

// A hash of user's lines in the passwd and shadow files; 0 when the user has
// neither.
uint64_t AccountStamp(const std::string& user);

// Seen by size, time and file identity, as a rename into place leaves them.
class AccountWatch {
public:
    AccountWatch();
    bool Changed();  // since the last call (or construction)

private:
    struct Seen {
        ino_t ino = 0;
        off_t size = -1;
        int64_t mtimeNs = 0;
        bool operator!=(const Seen& o) const { return ino != o.ino || size != o.size || mtimeNs != o.mtimeNs; }
    };
    static Seen Look(const char* cardPath);
    Seen m_passwd, m_shadow;
};

}  // namespace webpanel
