// Block check, entry walk, block reading and the program's run, on blocks
// built with zlib's CRC.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "env/env_block.h"
#include "env/env_dump.h"
#include "tests/env/env_test_blocks.h"

namespace {

using namespace env_test;

// Feeds env_check, env_list, ReadBlock and EnvDump with blocks assembled as byte strings, so the
// expected layout is spelled out independently of the env_t struct. The check and list tests copy
// such a string into an env_t through BlockFrom, and List gathers the callback's texts into a
// vector. The read and run tests put the bytes behind a descriptor instead, a temporary file or a
// pipe, and compare what comes back. The size assertion ties the struct to the builders'
// constants: if the two part, the rest of the tests mean nothing.
static_assert(env::ENV_DATA_SIZE == kDataSize, "data size");

// Blocks are big: keep them off the test's stack.
env::env_t* BlockFrom(const std::string& bytes)
{
    // One block shared by every call: the returned pointer shows the newest bytes only, so a
    // caller must be done with one block before asking for the next.
    static env::env_t s_block;
    EXPECT_EQ(kBlockSize, bytes.size());
    memcpy(&s_block, bytes.data(), sizeof s_block);
    return &s_block;
}

std::vector<std::string> List(const std::string& block, const char* prefix)
{
    std::vector<std::string> out;
    // A null prefix must not reach strlen; it goes on as null with length 0, which lists
    // everything.
    const size_t prefixLen = prefix != nullptr ? strlen(prefix) : 0;
    const env::env_t* pEnv = BlockFrom(block);
    // The lambda captures nothing, so the output vector travels through the context pointer.
    const size_t n = env::env_list(
        *pEnv, prefix, prefixLen,
        [](void* pCtx, const char* pText, size_t len) {
            // The length leaves out the entry's NUL, which must still stand right behind the text,
            // even when the prefix has been cut from its front.
            EXPECT_EQ('\0', pText[len]);
            static_cast<std::vector<std::string>*>(pCtx)->emplace_back(pText, len);
        },
        &out);
    EXPECT_EQ(n, out.size());
    return out;
}

// ------------------------------------------------------------------ check

TEST(EnvCheck, TableOfHeadersAndData)
{
    const std::string data = MakeData({"bootcmd=run boot", "ipaddr=10.0.0.2"});
    struct SCase {
        const char* name;
        std::string block;
        bool valid;
    };
    std::vector<SCase> cases;
    cases.push_back({"whole data covered", MakeBlock(data), true});
    // The two entries take 17 + 16 bytes and the closing NUL one more, 34 in all, so 40 covers the
    // list and six bytes of fill.
    cases.push_back({"only the entries covered", MakeBlock(data, 40), true});
    cases.push_back({"nothing covered", MakeBlock(data, 0), true});
    cases.push_back({"data begins with NUL", MakeBlock(MakeData({})), true});
    {
        std::string b = MakeBlock(data);
        // SetField also renews hdr_crc; otherwise the block would fail for its header CRC and say
        // nothing about the magic.
        SetField(&b, kMagic, 0xDEADBEEFu);
        cases.push_back({"magic is not checked", b, true});
    }
    {
        std::string b = MakeBlock(data);
        SetField(&b, kHdrSizeField, 0xFFFFFFFFu);
        SetField(&b, kTimeStamp, 7);
        cases.push_back({"hdr_size and time_stamp are not used", b, true});
    }
    {
        std::string b = MakeBlock(data);
        b[kMagic] ^= 1;
        cases.push_back({"header byte changed under hdr_crc", b, false});
    }
    {
        std::string b = MakeBlock(data);
        b[kHdrCrc + 3] ^= 0x40;
        cases.push_back({"hdr_crc changed", b, false});
    }
    {
        std::string b = MakeBlock(data);
        b[kHdrSize + 5] ^= 0x01;
        cases.push_back({"covered data byte changed", b, false});
    }
    {
        std::string b = MakeBlock(data, 40);
        // Covered are data bytes 0 to 39, so offset 40 is the first that may change freely.
        b[kHdrSize + 40] ^= 0x01;
        cases.push_back({"byte after env_size changed", b, true});
    }
    {
        std::string b = MakeBlock(data);
        // Data byte 131047, the last one under env_crc: a CRC that stopped one byte early would
        // miss the change.
        b[kBlockSize - 1] ^= 0x01;
        cases.push_back({"last data byte changed", b, false});
    }
    {
        std::string b = MakeBlock(data);
        // hdr_crc is renewed over the wrong env_crc, so only the comparison of the data's CRC can
        // reject this block.
        SetField(&b, kEnvCrc, ZlibCrc(b.data() + kHdrSize, kDataSize) ^ 1u);
        cases.push_back({"env_crc wrong, header right", b, false});
    }
    // env_size past the data: the CRC over the claimed length (reaching past
    // the block) must never be computed, whatever env_crc says.
    for (uint32_t size : {uint32_t(kDataSize + 1), uint32_t(kBlockSize), 0x80000000u, 0xFFFFFFFFu}) {
        // env_crc still matches the full 131048 bytes, so a check that cut env_size down to the
        // limit instead of refusing it would pass these.
        std::string b = MakeBlock(data);
        SetField(&b, kEnvSize, size);
        cases.push_back({"env_size above the data", b, false});
    }
    {
        // A matching env_crc over kDataSize+1 bytes would need the byte after
        // the block; with it zero, the CRC of data plus one zero byte.
        std::string b = MakeBlock(data);
        std::string covered = b.substr(kHdrSize) + std::string(1, '\0');
        // hdr_crc is stale after this line; the SetField that follows renews it over both changes.
        PutLe32(&b, kEnvCrc, ZlibCrc(covered));
        SetField(&b, kEnvSize, kDataSize + 1);
        cases.push_back({"env_size one above, CRC as if read past the end", b, false});
    }
    for (const auto& c : cases)
        EXPECT_EQ(c.valid, env::env_check(*BlockFrom(c.block))) << c.name;
}

TEST(EnvCheck, FieldsAreLittleEndian)
{
    const std::string data = MakeData({"a=1"});
    std::string b = MakeBlock(data, 4);
    // 4 stored as bytes 04 00 00 00.
    EXPECT_EQ('\x04', b[kEnvSize]);
    EXPECT_EQ('\0', b[kEnvSize + 3]);
    EXPECT_TRUE(env::env_check(*BlockFrom(b)));
    // The same value stored big-endian reads as 0x04000000: too big.
    b[kEnvSize] = 0;
    // env_crc still fits the four bytes "a=1" and NUL, so a reader taking the size as big-endian
    // would accept this block.
    b[kEnvSize + 3] = 4;
    FixHdrCrc(&b);
    EXPECT_FALSE(env::env_check(*BlockFrom(b)));
}

// ------------------------------------------------------------------- list

TEST(EnvList, PrefixSelectsAndCuts)
{
    // Near misses for "alpha=": "alp" ends inside the prefix, "xalpha=3" holds it past the start,
    // and "alphabet=4" differs at the sixth character.
    const std::string block =
        BlockOf({"alpha=1", "beta=2", "alpha=", "alp", "xalpha=3", "alpha=two words", "alphabet=4"});
    struct {
        const char* prefix;
        std::vector<std::string> want;
    } const cases[] = {
        {nullptr, {"alpha=1", "beta=2", "alpha=", "alp", "xalpha=3", "alpha=two words", "alphabet=4"}},
        {"", {"alpha=1", "beta=2", "alpha=", "alp", "xalpha=3", "alpha=two words", "alphabet=4"}},
        {"alpha=", {"1", "", "two words"}},
        {"alpha", {"=1", "=", "=two words", "bet=4"}},
        {"beta=2", {""}},
        {"beta=22", {}},
        {"gamma=", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, List(block, c.prefix)) << (c.prefix ? c.prefix : "(none)");
}

TEST(EnvList, EmptyEntryEndsTheList)
{
    // Entries after the empty one are not part of the list.
    std::string data = MakeData({"a=1", "b=2"});
    const std::string tail("c=3\0", 4);
    // The two entries fill bytes 0 to 7 and the empty entry's NUL is byte 8, so "c=3" starts right
    // behind the end of the list.
    data.replace(9, tail.size(), tail);
    EXPECT_EQ(std::vector<std::string>({"a=1", "b=2"}), List(MakeBlock(data), nullptr));
    EXPECT_TRUE(List(MakeBlock(MakeData({})), nullptr).empty());
    EXPECT_TRUE(List(MakeBlock(MakeData({}, 'z', true)), nullptr).empty());
}

TEST(EnvList, StaysInsideTheBlock)
{
    // The last entry's NUL is the block's last byte: listed.
    const std::string last(kDataSize - 4 - 1, 'L');
    // 4 bytes for "a=1" and its NUL, 131043 of 'L' and one NUL make exactly 131048, so nothing is
    // padded and no empty entry follows.
    std::string data = MakeData({"a=1", last}, '\0', false);
    ASSERT_EQ(kDataSize, data.size());
    EXPECT_EQ(std::vector<std::string>({"a=1", last}), List(MakeBlock(data), nullptr));

    // An entry that runs to the end without its NUL ends the list unprinted.
    data = MakeData({"a=1", "b=2"}, 'x', false);
    EXPECT_EQ(std::vector<std::string>({"a=1", "b=2"}), List(MakeBlock(data), nullptr));
    EXPECT_EQ(std::vector<std::string>({"2"}), List(MakeBlock(data), "b="));
    // A data area without any NUL.
    EXPECT_TRUE(List(MakeBlock(std::string(kDataSize, 'q')), nullptr).empty());
    // The prefix matches the first byte, yet without a NUL there is no entry to report.
    EXPECT_TRUE(List(MakeBlock(std::string(kDataSize, 'q')), "q").empty());
}

TEST(EnvList, BytesPassThroughUnchanged)
{
    const std::string odd("k=\x01\x7f\x80\xff\t\r", 8);
    EXPECT_EQ(std::vector<std::string>({odd}), List(BlockOf({odd}), nullptr));
    EXPECT_EQ(std::vector<std::string>({odd.substr(2)}), List(BlockOf({odd}), "k="));
}

// ------------------------------------------------------------------- read

class Fd {
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    ~Fd() { Reset(); }
    // Closes the held descriptor before taking the new one. Without an argument it leaves -1, so
    // the destructor does not close the same number again.
    void Reset(int fd = -1)
    {
        if (m_fd >= 0)
            close(m_fd);
        m_fd = fd;
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// A temporary file holding bytes, opened for reading at its start.
int TempFileWith(const std::string& bytes)
{
    char path[] = "/tmp/envdump_test_XXXXXX";
    const int fd = mkostemp(path, O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The file lives on while the descriptor is open and vanishes with it, even if the test dies.
    unlink(path);
    // A short write counts as failure. The seek is needed because writing left the offset at the
    // end, where a reader would find nothing.
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(EnvReadBlock, FromAFileBlockByBlock)
{
    const std::string one = BlockOf({"a=1"});
    const std::string two = BlockOf({"b=2"});
    // Both blocks are read through one descriptor, so the second call must start exactly where the
    // first stopped.
    Fd fd(TempFileWith(one + two + std::string(kBlockSize - 1, 'p')));
    ASSERT_GE(fd.Get(), 0);
    static env::env_t s_block;
    ASSERT_TRUE(env::ReadBlock(fd.Get(), &s_block));
    EXPECT_EQ(0, memcmp(&s_block, one.data(), kBlockSize));
    ASSERT_TRUE(env::ReadBlock(fd.Get(), &s_block));
    EXPECT_EQ(0, memcmp(&s_block, two.data(), kBlockSize));
    EXPECT_FALSE(env::ReadBlock(fd.Get(), &s_block));  // 131071 bytes left
    EXPECT_FALSE(env::ReadBlock(fd.Get(), &s_block));  // at the end
}

TEST(EnvReadBlock, FailedReadIsNoBlock)
{
    static env::env_t s_block;
    EXPECT_FALSE(env::ReadBlock(-1, &s_block));
    Fd wr(open("/dev/null", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(wr.Get(), 0);
    EXPECT_FALSE(env::ReadBlock(wr.Get(), &s_block));  // EBADF for reading
}

// Each 4 KiB piece is written only when the pipe is empty again, so every
// read the reader makes delivers at most one piece.
TEST(EnvReadBlock, PipeDeliveringFourKiBPieces)
{
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    Fd rd(fds[0]), wr(fds[1]);
    const std::string block = BlockOf({"a=1", "b=2"});
    // Plain bool: the test reads it only after the join.
    bool writerOk = true;
    std::thread writer([&] {
        for (size_t off = 0; off < block.size() && writerOk; off += 4096) {
            if (write(wr.Get(), block.data() + off, 4096) != 4096) {
                writerOk = false;
                break;
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int pending = 1;
            // FIONREAD gives the bytes still unread in the pipe. The deadline, renewed for each
            // piece, keeps a stalled reader from holding the thread, and so the join, forever.
            while (ioctl(wr.Get(), FIONREAD, &pending) == 0 && pending > 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    // The break leaves only the waiting loop; the flag in the outer loop's
                    // condition stops the writing.
                    writerOk = false;
                    break;
                }
                std::this_thread::yield();
            }
        }
        // Closing the write end gives the reader its end of input, which the last ReadBlock needs
        // in order to return.
        wr.Reset();
    });
    static env::env_t s_block;
    const bool got = env::ReadBlock(rd.Get(), &s_block);
    // Joined before any ASSERT can return, since destroying a joinable thread ends the process.
    writer.join();
    ASSERT_TRUE(writerOk);
    ASSERT_TRUE(got);
    EXPECT_EQ(0, memcmp(&s_block, block.data(), kBlockSize));
    EXPECT_FALSE(env::ReadBlock(rd.Get(), &s_block));
}

// ------------------------------------------------------------------- run

struct SRun {
    int status;
    std::string out;
};

SRun RunDump(const std::string& input, const char* prefix)
{
    static env::env_t s_work;
    SRun r{-1, {}};
    Fd in(TempFileWith(input));
    EXPECT_GE(in.Get(), 0);
    char* pBuf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&pBuf, &size);
    EXPECT_NE(nullptr, out);
    r.status = env::EnvDump(in.Get(), out, prefix, &s_work);
    // The stream's buffer and size are settled only by a flush or close, so this comes before they
    // are read. The buffer is then the caller's to free.
    fclose(out);
    r.out.assign(pBuf, size);
    free(pBuf);
    return r;
}

TEST(EnvDumpRun, FromAFile)
{
    const std::string good = BlockOf({"alpha=1", "beta=2"});
    std::string bad = good;
    // Changes the first data byte only: the header still passes and env_crc does not.
    bad[kHdrSize] ^= 1;
    SRun r = RunDump(bad + good, "alpha=");
    EXPECT_EQ(0, r.status);
    // 6 is the length of "alpha=". Each full block read prints an A; the first is refused, the
    // second lists "1" straight after its A, and "beta=2" does not match.
    EXPECT_EQ("\n nn<6>\n A\n env_check_fail\n A1\n", r.out);
    r = RunDump(bad, nullptr);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("\n nn<0>\n A\n env_check_fail", r.out);
}

// Output that cannot be written is a failed run, not a listed block.
TEST(EnvDumpRun, UnwritableOutputFails)
{
    static env::env_t s_work;
    Fd in(TempFileWith(BlockOf({"alpha=1"})));
    ASSERT_GE(in.Get(), 0);
    // Opening succeeds, but writes to this device fail with ENOSPC, and with stdio's buffering
    // that may show only at the flush. The input block is valid, so the failed status can come
    // only from the output.
    FILE* out = fopen("/dev/full", "we");
    ASSERT_NE(nullptr, out);
    EXPECT_EQ(env::ENVDUMP_NO_BLOCK, env::EnvDump(in.Get(), out, nullptr, &s_work));
    fclose(out);
}

}  // namespace
