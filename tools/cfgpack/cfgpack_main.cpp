// cfgpack: packs a plain configuration file into the card's compressed form
// and unpacks one, so that panel files can be prepared off the card. See
// README.md for the command line. Exit status 0 done (and for --help, with the
// usage line on standard output), 1 input, output or data fault (with one
// line on standard error saying which), 2 bad command line (with one usage
// line on standard error).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/util/cfg_codec.h"
#include "lib/util/estreambuf.h"
#include "lib/util/evecbuf.h"
#include "lib/util/usage.h"

namespace {

const int kExitOk = 0;
const int kExitFault = 1;
const int kExitUsage = 2;

// Far above any configuration file; what is larger is refused rather than
// read into memory without end.
const size_t kMaxInput = 16u << 20;

const char kUsage[] = "usage: cfgpack pack|unpack [-f panel|both|lz77|ahuf] [-H|-N] [IN [OUT]]\n";

int Usage()
{
    return ShowUsage(kUsage, kExitUsage);
}

// The one line of a fault, naming the file ("-": the standard stream).
int Fault(const char* what, const std::string& name, const char* standard, const char* why)
{
    fprintf(stderr, "cfgpack: %s %s%s%s\n", what, name == "-" ? standard : name.c_str(), why[0] ? ": " : "", why);
    return kExitFault;
}

enum eForm { FORM_PANEL, FORM_BOTH, FORM_LZ77, FORM_AHUF };

bool ReadAll(int fd, std::vector<unsigned char>* pOut)
{
    unsigned char chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (pOut->size() + static_cast<size_t>(n) > kMaxInput) {
            errno = EFBIG;
            return false;
        }
        pOut->insert(pOut->end(), chunk, chunk + n);
    }
}

bool WriteAll(int fd, const unsigned char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool ReadInput(const std::string& name, std::vector<unsigned char>* pData)
{
    if (name == "-")
        return ReadAll(STDIN_FILENO, pData);
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ReadAll(fd, pData);
    close(fd);
    return ok;
}

// A named output is written to a temporary file beside it and renamed over
// it only when complete, so a failed run never leaves half a file.
bool WriteOutput(const std::string& name, const std::vector<unsigned char>& data)
{
    if (name == "-")
        return WriteAll(STDOUT_FILENO, data.data(), data.size());
    std::string tmp = name + ".cfgpack-XXXXXX";
    std::vector<char> path(tmp.begin(), tmp.end());
    path.push_back('\0');
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, data.data(), data.size());
    ok = fchmod(fd, 0644) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok && rename(path.data(), name.c_str()) == 0)
        return true;
    const int why = errno;
    unlink(path.data());
    errno = why;
    return false;
}

bool Pack(eForm form, const std::vector<unsigned char>& in, std::vector<unsigned char>* pOut, SCfgCodecWork* work)
{
    EVecBuf sink;
    bool ok;
    if (form == FORM_PANEL) {
        // The decoded text of a compressed panel file starts with one "#"
        // where a plain one starts with five.
        std::vector<unsigned char> text;
        text.push_back('#');
        size_t from = CfgIsPlainMarked(in.data(), in.size()) ? CFG_PLAIN_MARKER_LEN : 0;
        text.insert(text.end(), in.begin() + static_cast<long>(from), in.end());
        ok = CfgEncode(CFG_CODEC_BOTH, text.data(), text.size(), &sink, work);
    } else {
        eCfgCodec codec = form == FORM_LZ77 ? CFG_CODEC_LZ77 : form == FORM_AHUF ? CFG_CODEC_AHUF : CFG_CODEC_BOTH;
        ok = CfgEncode(codec, in.data(), in.size(), &sink, work);
    }
    pOut->swap(sink.data);
    return ok;
}

bool Unpack(eForm form, bool header, const std::vector<unsigned char>& in, std::vector<unsigned char>* pOut,
            SCfgCodecWork* work)
{
    size_t from = 0;
    if (form == FORM_PANEL && header) {
        if (in.size() < CFG_BIN_HEADER_LEN)
            return false;
        from = CFG_BIN_HEADER_LEN;
    }
    const unsigned char* data = in.data() + from;
    const size_t len = in.size() - from;
    if (form == FORM_PANEL && CfgIsPlainMarked(data, len)) {
        pOut->assign(data, data + len);  // already plain
        return true;
    }
    EMemBuf source;
    source.SetInput(data, len);
    EVecBuf sink;
    eCfgCodec codec = form == FORM_LZ77 ? CFG_CODEC_LZ77 : form == FORM_AHUF ? CFG_CODEC_AHUF : CFG_CODEC_BOTH;
    // The card delivers what a cut stream held; the tool calls it corrupt.
    bool whole = false;
    if (!CfgDecode(codec, &source, &sink, work, &whole) || !whole)
        return false;
    if (form != FORM_PANEL) {
        pOut->swap(sink.data);
        return true;
    }
    // As the card reads it: the text must start with "#", which is dropped.
    if (sink.data.empty() || sink.data[0] != '#')
        return false;
    pOut->assign(CFG_PLAIN_MARKER, CFG_PLAIN_MARKER + CFG_PLAIN_MARKER_LEN);
    pOut->insert(pOut->end(), sink.data.begin() + 1, sink.data.end());
    return true;
}

bool ParseForm(const char* s, eForm* pForm)
{
    static const struct {
        const char* name;
        eForm form;
    } kForms[] = {{"panel", FORM_PANEL}, {"both", FORM_BOTH}, {"lz77", FORM_LZ77}, {"ahuf", FORM_AHUF}};
    for (const auto& f : kForms) {
        if (strcmp(s, f.name) == 0) {
            *pForm = f.form;
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (AsksForUsage(argc, argv))
        return ShowUsage(kUsage, kExitOk);
    if (argc < 2)
        return Usage();
    const bool pack = strcmp(argv[1], "pack") == 0;
    if (!pack && strcmp(argv[1], "unpack") != 0)
        return Usage();

    eForm form = FORM_PANEL;
    int headerOpt = -1;  // -1: from the input's name
    std::vector<std::string> files;
    bool options = true;
    for (int i = 2; i < argc; ++i) {
        const char* a = argv[i];
        if (options && strcmp(a, "--") == 0) {
            options = false;
        } else if (options && strcmp(a, "-f") == 0) {
            if (++i >= argc || !ParseForm(argv[i], &form))
                return Usage();
        } else if (options && (strcmp(a, "-H") == 0 || strcmp(a, "-N") == 0) && !pack) {
            const int want = a[1] == 'H' ? 1 : 0;
            if (headerOpt >= 0 && headerOpt != want)
                return Usage();  // -H and -N contradict each other
            headerOpt = want;
        } else if (options && a[0] == '-' && a[1] != '\0') {
            return Usage();
        } else {
            files.push_back(a);
        }
    }
    if (files.size() > 2)
        return Usage();
    const std::string inName = files.size() > 0 ? files[0] : "-";
    const std::string outName = files.size() > 1 ? files[1] : "-";
    const bool header = headerOpt >= 0 ? headerOpt == 1 : (inName != "-" && CfgHasBinHeader(inName.c_str()));

    std::vector<unsigned char> in;
    if (!ReadInput(inName, &in))
        return Fault("cannot read", inName, "standard input", strerror(errno));
    std::unique_ptr<SCfgCodecWork> work(new SCfgCodecWork);
    std::vector<unsigned char> out;
    if (pack && !Pack(form, in, &out, work.get()))
        return Fault("cannot pack", inName, "standard input", "");
    if (!pack && !Unpack(form, header, in, &out, work.get()))
        return Fault("corrupt or cut input:", inName, "standard input",
                     form == FORM_PANEL ? "not a packed panel file" : "not a packed stream of that form");
    if (!WriteOutput(outName, out))
        return Fault("cannot write", outName, "standard output", strerror(errno));
    return kExitOk;
}
