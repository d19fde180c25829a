// How many data segments a TCP socket has received, by the kernel's count:
// on loopback, the number of writes its peer's bytes came in.
#pragma once

namespace ember_test {

unsigned DataSegmentsIn(int fd);

}  // namespace ember_test
