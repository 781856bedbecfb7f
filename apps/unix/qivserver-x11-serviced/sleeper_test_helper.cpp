// A process for the daemon's tests that stands beside the daemon as any other process of a busy
// machine does, small, so that a test can start hundreds and see them end fast (a fork of a test
// program built with sanitizers takes long to end). It sleeps until killed, ten minutes at most:
//   qiv_sleeper N                forks N - 1 more like it;
//   qiv_sleeper -note FILE TAG   takes the SIGTERMs that it started with blocked and notes each as
//                                a line "TAG SIGTERM from <sender pid>" in FILE.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  alarm(600);
  if (argc == 4 && strcmp(argv[1], "-note") == 0) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    for (;;) {
      siginfo_t info;
      if (sigwaitinfo(&term, &info) != SIGTERM)
        continue;
      if (FILE* notes = fopen(argv[2], "a")) {
        fprintf(notes, "%s SIGTERM from %d\n", argv[3], static_cast<int>(info.si_pid));
        fclose(notes);
      }
    }
  }
  for (int others = argc == 2 ? atoi(argv[1]) - 1 : 0; others > 0; --others) {
    if (fork() == 0)
      break;
  }
  for (;;)
    pause();
}
