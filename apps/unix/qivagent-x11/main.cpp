// qivagent-x11: the desktop agent, started by the server core with a mode word.

#include <cstdio>
#include <cstring>

namespace {

bool isModeWord(const char* word) {
  return strcmp(word, "service") == 0 || strcmp(word, "user") == 0 || strcmp(word, "virtual") == 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2 || !isModeWord(argv[1])) {
    fprintf(stderr, "This program is not intended to be run directly.\n");
    return 1;
  }
  return 0;
}
