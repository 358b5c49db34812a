/* Runs a command and prints its wall time, CPU time (user+sys) and peak
   RSS. Started from a small process so that the peak RSS is the command's
   own, not inherited from a large parent across fork and exec.
     measure FD COMMAND [ARG]...  ->  "WALL CPU MAXRSS_KIB STATUS" written to FD */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char **argv)
{
  if (argc < 3)
    return 2;
  char *end = NULL;
  long fd_arg = strtol(argv[1], &end, 10);
  if (*end != 0 || fd_arg < 3 || fd_arg > 1024)
    return 2;
  int report_fd = (int)fd_arg;
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  pid_t pid = fork();
  if (pid < 0)
    return 2;
  if (pid == 0) {
    close(report_fd);
    execvp(argv[2], argv + 2);
    _exit(127);
  }
  int status = 0;
  struct rusage ru;
  if (wait4(pid, &status, 0, &ru) < 0)
    return 2;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  double wall = (t1.tv_sec - t0.tv_sec) + (t1.tv_nsec - t0.tv_nsec) / 1e9;
  double cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec
               + ru.ru_stime.tv_usec / 1e6;
  FILE *report = fdopen(report_fd, "w");
  if (!report)
    return 2;
  fprintf(report, "%.6f %.6f %ld %d\n", wall, cpu, ru.ru_maxrss,
          WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  fclose(report);
  return 0;
}
