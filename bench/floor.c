#define _GNU_SOURCE /* for F_OFD_SETLKW */
/* The floor for one hit: the same I/O as the counter with nothing else. Opens and locks the data
 * file, reads and rewrites its first 64-byte record, and prints a fragment of the same size as
 * the counter's. Linked statically, like the counter. */
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    static const char fragment[] =
        "\n<META name=\"description\" content=\"Wickerbell by Hollowmere\">"
        "\n<META name=\"description\" content=\"https://wickerbell.example.org/\">\n"
        "<IMG SRC=\"/digits/spacea.gif\"><IMG SRC=\"/digits/1a.gif\"><IMG SRC=\"/digits/2a.gif\">"
        "<IMG SRC=\"/digits/3a.gif\"><IMG SRC=\"/digits/4a.gif\"><IMG SRC=\"/digits/spacea.gif\">";
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    if (fd < 0) return 1;
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) return 1;
    char record[64];
    if (pread(fd, record, sizeof record, 0) != (ssize_t)sizeof record) return 1;
    record[50]++;
    if (pwrite(fd, record, sizeof record, 0) != (ssize_t)sizeof record) return 1;
    close(fd);
    return write(1, fragment, sizeof fragment - 1) == (ssize_t)(sizeof fragment - 1) ? 0 : 1;
}
