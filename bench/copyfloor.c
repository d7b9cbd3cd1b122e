/* The start-up floor that bench/compare.sh measures the tool against: a
 * static C program that only opens OLD, reads it, writes NEW and closes
 * both, with no C++ runtime and no check beyond the calls' results. */
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char *argv[])
{
    static char buffer[1 << 18];
    if (argc != 3)
        return 1;
    int in = open(argv[1], O_RDONLY | O_CLOEXEC);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (in < 0 || out < 0)
        return 1;
    ssize_t n = 0;
    while ((n = read(in, buffer, sizeof buffer)) > 0) {
        if (write(out, buffer, (size_t)n) != n)
            return 1;
    }
    return (n < 0) | (close(in) != 0) | (close(out) != 0);
}
