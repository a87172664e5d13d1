/* Runs a program and writes what the whole process cost to a file:
 *   measure <result file> <program> [arguments...]
 * writes one line "wall <s> user <s> sys <s> peak_rss_kib <n> minor_faults <n>
 * status <n>" (times in seconds to the microsecond), and exits with the
 * program's status. The program's output passes through. Small on purpose:
 * a child's peak RSS counts the pages of the process that forked it. */
#define _DEFAULT_SOURCE /* wait4 */
#include <stdio.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds_of(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

int main(int argc, char** argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s <result file> <program> [arguments...]\n", argv[0]);
        return 2;
    }
    struct timespec start;
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t pid = fork();
    if (pid < 0) {
        perror("measure: fork");
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        perror("measure: exec");
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid) {
        perror("measure: wait4");
        return 2;
    }
    clock_gettime(CLOCK_MONOTONIC, &end);
    const int exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* result = fopen(argv[1], "w");
    if (result == NULL) {
        perror("measure: result file");
        return 2;
    }
    fprintf(result, "wall %.6f user %.6f sys %.6f peak_rss_kib %ld minor_faults %ld status %d\n",
            (double)(end.tv_sec - start.tv_sec) + (double)(end.tv_nsec - start.tv_nsec) / 1e9,
            seconds_of(usage.ru_utime), seconds_of(usage.ru_stime), usage.ru_maxrss, usage.ru_minflt, exit_status);
    fclose(result);
    return exit_status;
}
