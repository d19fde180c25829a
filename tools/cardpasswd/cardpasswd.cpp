// cardpasswd ROOT USER
//
// Sets USER's password in a card root's account database (ROOT/etc/passwd
// and ROOT/etc/shadow, which the maintenance login reads) to the first line
// of standard input, hashed with the system's strongest crypt scheme. The
// user is added if missing; other entries are kept. A name or password
// longer than the console's 24-character line could never be typed at the
// login, so it is refused with a line on standard error. Exit status 0 on
// success, 1 on failure, 2 for a bad command line.
#include <crypt.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "menus/menus.h"

namespace {

bool ReadLines(const std::string& path, std::vector<std::string>* lines)
{
    FILE* f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return false;
    char buf[4096];
    while (fgets(buf, sizeof buf, f) != nullptr) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        lines->push_back(l);
    }
    fclose(f);
    return true;
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines, mode_t mode)
{
    const std::string tmp = path + ".new";
    FILE* f = fopen(tmp.c_str(), "we");
    if (f == nullptr)
        return false;
    chmod(tmp.c_str(), mode);
    bool ok = true;
    for (const auto& l : lines)
        ok = fprintf(f, "%s\n", l.c_str()) >= 0 && ok;
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

// Replaces the entry of user (the text before the first ':') or appends one.
void SetEntry(std::vector<std::string>* lines, const std::string& user, const std::string& entry)
{
    for (auto& l : *lines) {
        if (l.compare(0, user.size() + 1, user + ":") == 0) {
            l = entry;
            return;
        }
    }
    lines->push_back(entry);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 || argv[2][0] == '\0' || strchr(argv[2], ':') != nullptr || strchr(argv[2], '\n') != nullptr)
        return 2;
    if (strlen(argv[2]) > static_cast<size_t>(MENU_LINE_MAX)) {
        fprintf(stderr, "cardpasswd: a login name longer than %d characters cannot be typed at the console\n",
                MENU_LINE_MAX);
        return 2;
    }
    const std::string root = argv[1];
    const std::string user = argv[2];

    char password[512];
    if (fgets(password, sizeof password, stdin) == nullptr)
        return 1;
    password[strcspn(password, "\r\n")] = '\0';
    if (password[0] == '\0')
        return 1;
    if (strlen(password) > static_cast<size_t>(MENU_LINE_MAX)) {
        explicit_bzero(password, sizeof password);
        fprintf(stderr, "cardpasswd: a password longer than %d characters cannot be typed at the console\n",
                MENU_LINE_MAX);
        return 1;
    }

    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (crypt_gensalt_rn(nullptr, 0, nullptr, 0, salt, sizeof salt) == nullptr)
        return 1;
    static crypt_data data;
    const char* hash = crypt_rn(password, salt, &data, sizeof data);
    explicit_bzero(password, sizeof password);
    if (hash == nullptr || hash[0] == '*')
        return 1;

    mkdir((root + "/etc").c_str(), 0755);
    std::vector<std::string> passwd, shadow;
    ReadLines(root + "/etc/passwd", &passwd);
    ReadLines(root + "/etc/shadow", &shadow);
    SetEntry(&passwd, user, user + ":x:1000:1000:card engineer:/:/bin/false");
    SetEntry(&shadow, user, user + ":" + hash + ":20000:0:99999:7:::");
    explicit_bzero(&data, sizeof data);
    if (!WriteLines(root + "/etc/passwd", passwd, 0644) || !WriteLines(root + "/etc/shadow", shadow, 0600))
        return 1;
    return 0;
}
