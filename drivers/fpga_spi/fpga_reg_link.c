/* FPGA register device, character device or simulator socket; see fpga_reg_link.h. */
#include "fpga_reg_link.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "fpga_reg_wire.h"

/* Opening a link looks at what the path is: a socket gets connected, anything else is opened as a
   device, and is_socket records which. Transfers then follow that flag, either straight into ioctl
   or through one request message and one reply. Both routes report failure as -1 with errno. */
int fpga_reg_link_open(struct fpga_reg_link *link, const char *path, int flags)
{
	struct sockaddr_un sa;
	struct stat st;
	int fd;

	link->fd = -1;
	link->is_socket = 0;
	if (stat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
		if (strlen(path) >= sizeof sa.sun_path) {
			errno = ENAMETOOLONG;
			return -1;
		}
		memset(&sa, 0, sizeof sa);
		sa.sun_family = AF_UNIX;
		memcpy(sa.sun_path, path, strlen(path));
		fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
		if (fd < 0)
			return -1;
		/* The reply is waited for by the receive itself (one call, not a poll and a read). */
		struct timeval bound = {FPGA_REG_LINK_REPLY_MS / 1000, (FPGA_REG_LINK_REPLY_MS % 1000) * 1000};

		if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0 ||
		    connect(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
			int saved = errno;

			close(fd);
			errno = saved;
			return -1;
		}
		link->is_socket = 1;
	} else {
		fd = open(path, flags | O_CLOEXEC);
		if (fd < 0)
			return -1;
	}
	link->fd = fd;
	return 0;
}

static int socket_xfer(int fd, unsigned long request, struct spi_xfer_16 *xfer)
{
	static __thread uint8_t msg[FPGA_WIRE_MAX_REQUEST];
	/* One byte larger than a reply, so an overlong message arrives as 9 bytes and fails the length
	   check instead of being cut to a valid-looking 8. */
	uint8_t reply[FPGA_WIRE_REPLY + 1];
	size_t len = 0;
	ssize_t n;
	int32_t result;
	uint16_t data;
	int ret;

	ret = fpga_wire_encode_request(msg, sizeof msg, request, xfer, &len);
	if (ret != 0) {
		errno = -ret;
		return -1;
	}
	do {
		/* With MSG_NOSIGNAL a vanished peer makes send fail rather than raising SIGPIPE in the
		   calling program. */
		n = send(fd, msg, len, MSG_NOSIGNAL);
	} while (n < 0 && errno == EINTR);
	if (n != (ssize_t)len) {
		errno = EIO;
		return -1;
	}
	do {
		n = recv(fd, reply, sizeof reply, 0);
	} while (n < 0 && errno == EINTR);
	if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
		errno = ETIMEDOUT;
		return -1;
	}
	/* A closed peer gives n == 0, which the decoder rejects by length, so it also ends as EIO. */
	if (n < 0 || fpga_wire_decode_reply(reply, (size_t)n, &result, &data) != 0) {
		errno = EIO;
		return -1;
	}
	if (result != 0) {
		errno = result < 0 ? -result : EIO;
		return -1;
	}
	if ((xfer->addr & SPI_XFER_RD_WR) && xfer->data.size == 1)
		xfer->data.u.data = data;
	return 0;
}

int fpga_reg_link_xfer(struct fpga_reg_link *link, unsigned long request, struct spi_xfer_16 *xfer)
{
	if (link->fd < 0) {
		errno = EBADF;
		return -1;
	}
	if (link->is_socket)
		return socket_xfer(link->fd, request, xfer);
	return ioctl(link->fd, request, xfer) < 0 ? -1 : 0;
}

int fpga_reg_link_close(struct fpga_reg_link *link)
{
	int fd = link->fd;

	/* Cleared before close, so a second call sees -1 and does nothing, even if this close fails. */
	link->fd = -1;
	link->is_socket = 0;
	return fd < 0 ? 0 : close(fd);
}
