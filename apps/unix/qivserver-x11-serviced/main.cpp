// qivserver-x11-serviced: the root daemon that keeps the server core running.

#include <cstdio>

int main(int, char** argv) {
  fprintf(stderr, "%s %s [OPTION...] [COMMAND]\n", "usage:", argv[0]);
  return 1;
}
