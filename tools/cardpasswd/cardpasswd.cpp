// cardpasswd ROOT USER
//
// Sets USER's password in a card root's account database (ROOT/etc/passwd
// and ROOT/etc/shadow, which the maintenance login reads), hashed with the
// system's strongest crypt scheme. On a terminal it asks twice with echo off;
// otherwise it reads the first line of standard input. For an existing
// account only the password field changes: every other field and line, and
// each file's owner, group and mode, stay as they were. A missing account is
// added. Each file is replaced whole: a new file (0600 from its creation)
// written, flushed to disk and renamed over the old one. A name that is not a
// plain account name, or a name or password longer than the console's
// 24-character line, is refused with a line on standard error. Exit status 0
// on success, 1 on failure, 2 for a bad command line.
#include <crypt.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "menus/menus.h"

namespace {

const char kUsage[] = "usage: cardpasswd ROOT USER  (the password on standard input, or asked twice on a terminal)\n";

// Letters, digits, '_', '.' and '-', starting with a letter or '_': a name
// that can never be read as another field, an option or a path.
bool PlainAccountName(const char* name)
{
    if (!((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_'))
        return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-'))
            return false;
    }
    return true;
}

struct SFile {
    std::string path;
    std::vector<std::string> lines;
    bool exists = false;
    struct stat st {};
};

// The file's lines; a missing file reads as empty (and is new).
bool Read(SFile* f)
{
    FILE* in = fopen(f->path.c_str(), "re");
    if (in == nullptr)
        return errno == ENOENT;
    f->exists = true;
    if (fstat(fileno(in), &f->st) != 0) {
        fclose(in);
        return false;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, in)) >= 0) {
        std::string l(line, static_cast<size_t>(n));
        if (!l.empty() && l.back() == '\n')
            l.pop_back();
        f->lines.push_back(l);
    }
    if (line != nullptr) {
        explicit_bzero(line, cap);
        free(line);
    }
    const bool ok = !ferror(in);
    fclose(in);
    return ok;
}

bool WriteAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The file replaced whole: a new one created 0600 beside it (so no other
// user can read it at any moment), given the old one's owner, group and mode
// (or newMode for a file that did not exist), flushed and renamed over it.
bool Replace(const SFile& f, mode_t newMode)
{
    const size_t slash = f.path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : f.path.substr(0, slash);
    std::string tmp = dir + "/.cardpasswd.XXXXXX";
    const int fd = mkostemp(&tmp[0], O_CLOEXEC);  // O_EXCL, mode 0600
    if (fd < 0) {
        fprintf(stderr, "cardpasswd: cannot create a file in %s: %s\n", dir.c_str(), strerror(errno));
        return false;
    }
    std::string text;
    for (const std::string& l : f.lines)
        text += l + "\n";
    bool ok = WriteAll(fd, text);
    explicit_bzero(&text[0], text.size());
    if (f.exists) {
        if (fchown(fd, f.st.st_uid, f.st.st_gid) != 0 && (f.st.st_uid != geteuid() || f.st.st_gid != getegid())) {
            fprintf(stderr, "cardpasswd: cannot give the new %s the owner and group of the old: %s\n", f.path.c_str(),
                    strerror(errno));
            ok = false;
        }
        ok = ok && fchmod(fd, f.st.st_mode & 07777) == 0;
    } else {
        ok = ok && fchmod(fd, newMode) == 0;
    }
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(tmp.c_str(), f.path.c_str()) != 0) {
        fprintf(stderr, "cardpasswd: cannot replace %s: %s\n", f.path.c_str(), strerror(errno));
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    const int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);  // the rename itself on disk
        close(dfd);
    }
    return true;
}

// The index of user's line (the text before the first ':'), or -1.
int Find(const SFile& f, const std::string& user)
{
    for (size_t i = 0; i < f.lines.size(); ++i)
        if (f.lines[i].compare(0, user.size() + 1, user + ":") == 0)
            return static_cast<int>(i);
    return -1;
}

// Replaces the second field of a line, keeping every other one as it is.
void SetSecondField(std::string* line, const std::string& value)
{
    const size_t from = line->find(':') + 1;
    size_t to = line->find(':', from);
    if (to == std::string::npos)
        to = line->size();
    line->replace(from, to - from, value);
}

// One line of standard input without its line end; false at its end.
bool ReadLine(char* buf, size_t size)
{
    if (fgets(buf, static_cast<int>(size), stdin) == nullptr)
        return false;
    buf[strcspn(buf, "\r\n")] = '\0';
    return true;
}

// Asks on the terminal with echo off, restoring it whatever happens.
bool Ask(const char* prompt, char* buf, size_t size)
{
    termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return false;
    termios quiet = saved;
    quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
    // Echo goes off before the prompt shows, so nothing typed after it is
    // ever echoed.
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
        return false;
    fputs(prompt, stderr);
    fflush(stderr);
    const bool ok = ReadLine(buf, size);
    tcsetattr(STDIN_FILENO, TCSADRAIN, &saved);
    fputs("\n", stderr);
    return ok;
}

bool GetPassword(char* password, size_t size)
{
    if (!isatty(STDIN_FILENO))
        return ReadLine(password, size);
    char again[512];
    const bool ok = Ask("Password: ", password, size) && Ask("Again: ", again, sizeof again);
    const bool same = ok && strcmp(password, again) == 0;
    explicit_bzero(again, sizeof again);
    if (ok && !same)
        fprintf(stderr, "cardpasswd: the two passwords differ; nothing changed\n");
    return same;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "--help") == 0) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (argc != 3 || argv[1][0] == '\0' || argv[1][0] == '-') {
        fputs(kUsage, stderr);
        return 2;
    }
    if (!PlainAccountName(argv[2])) {
        fprintf(stderr,
                "cardpasswd: \"%s\" is not a plain account name (letters, digits, '_', '.' and '-', starting with a "
                "letter or '_')\n",
                argv[2]);
        return 2;
    }
    if (strlen(argv[2]) > static_cast<size_t>(MENU_LINE_MAX)) {
        fprintf(stderr, "cardpasswd: a login name longer than %d characters cannot be typed at the console\n",
                MENU_LINE_MAX);
        return 2;
    }
    const std::string root = argv[1];
    const std::string user = argv[2];

    char password[512];
    if (!GetPassword(password, sizeof password)) {
        explicit_bzero(password, sizeof password);
        return 1;
    }
    if (password[0] == '\0') {
        fprintf(stderr, "cardpasswd: an empty password logs nobody in; nothing changed\n");
        return 1;
    }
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
    const char* h = crypt_rn(password, salt, &data, sizeof data);
    explicit_bzero(password, sizeof password);
    if (h == nullptr || h[0] == '*')
        return 1;
    const std::string hash = h;
    explicit_bzero(&data, sizeof data);

    mkdir((root + "/etc").c_str(), 0755);
    SFile passwd, shadow;
    passwd.path = root + "/etc/passwd";
    shadow.path = root + "/etc/shadow";
    for (SFile* f : {&passwd, &shadow}) {
        if (!Read(f)) {
            fprintf(stderr, "cardpasswd: cannot read %s: %s\n", f->path.c_str(), strerror(errno));
            return 1;
        }
    }

    const int p = Find(passwd, user);
    if (p >= 0) {
        std::string& line = passwd.lines[static_cast<size_t>(p)];
        const size_t from = line.find(':') + 1;
        const bool shadowed = line.compare(from, 2, "x:") == 0 || line.substr(from) == "x";
        if (!shadowed) {
            // The hash lives in passwd itself: that is its password field.
            SetSecondField(&line, hash);
            return Replace(passwd, 0644) ? 0 : 1;
        }
    } else {
        passwd.lines.push_back(user + ":x:1000:1000:card engineer:/:/bin/false");
    }
    const int s = Find(shadow, user);
    if (s >= 0)
        SetSecondField(&shadow.lines[static_cast<size_t>(s)], hash);
    else
        shadow.lines.push_back(user + ":" + hash + ":20000:0:99999:7:::");
    // The shadow entry first: a passwd line without it logs nobody in.
    if (!Replace(shadow, 0600))
        return 1;
    if (p < 0 && !Replace(passwd, 0644))
        return 1;
    return 0;
}
