// Apart from the tests: the kernel's tcp_info, which the C library's header
// (included by the consumer's) does not have whole.
#include "tests/ember/segments.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ember_test {

unsigned DataSegmentsIn(int fd)
{
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0)
        return 0;
    return info.tcpi_data_segs_in;
}

}  // namespace ember_test
