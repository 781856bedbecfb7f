/*
 * Builds and parses command lines under one backslash rule: a run of backslashes is literal unless
 * a double quote follows, when each pair yields one and an odd one left over makes the quote
 * literal.
 */
#include "base/plat/cmdLine.h"

#include <cstring>
#include <string>

namespace plat {

void appendCmdLineArg(DString& cmd, const char* arg) {
  if (cmd.length() > 0)
    cmd.append(" ");
  const char* text = arg ? arg : "";
  if (*text && !strpbrk(text, " \t\n\"")) {
    cmd.append(text);
    return;
  }
  cmd.append("\"");
  for (const char* p = text; *p;) {
    int backslashes = 0;
    while (p[backslashes] == '\\')
      ++backslashes;
    if (backslashes > 0) {
      char after = p[backslashes];
      // An inner quote needs 2n+1 backslashes to stay literal, and the closing quote needs 2n
      // before it to stay a delimiter; elsewhere n suffice.
      int copies = after == '"' ? 2 * backslashes + 1 : after == '\0' ? 2 * backslashes : backslashes;
      for (int i = 0; i < copies; ++i)
        cmd.append("\\");
      p += backslashes;
      if (after == '"') {
        cmd.append("\"");
        ++p;
      }
      continue;
    }
    if (*p == '"')
      cmd.append("\\\"");
    else
      cmd.append(p, 1);
    ++p;
  }
  cmd.append("\"");
}

void splitCmdLine(std::vector<String>& out, const char* cmd) {
  std::string current;
  // Kept apart from the contents of current so that "" still yields an empty argument.
  bool started = false;
  bool quoting = false;
  for (const char* p = cmd ? cmd : ""; *p;) {
    if (!quoting && (*p == ' ' || *p == '\t')) {
      if (started)
        out.emplace_back(current.c_str());
      current.clear();
      started = false;
      while (*p == ' ' || *p == '\t')
        ++p;
      continue;
    }
    started = true;
    if (*p == '"') {
      quoting = !quoting;
      ++p;
      continue;
    }
    if (*p == '\\') {
      int n = 0;
      while (p[n] == '\\')
        ++n;
      // Three backslashes and a quote give a backslash and a literal quote; two give a backslash
      // and toggle quoting.
      if (p[n] == '"') {
        current.append(n / 2, '\\');
        if (n % 2 == 1)
          current += '"';
        else
          quoting = !quoting;
        p += n + 1;
      } else {
        current.append(n, '\\');
        p += n;
      }
      continue;
    }
    current += *p++;
  }
  if (started)
    out.emplace_back(current.c_str());
}

} // namespace plat
