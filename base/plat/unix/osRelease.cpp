/*
 * Works out the distribution's name and version in falling order of preference: /etc/os-release,
 * /etc/lsb-release, then the first usable <dist>-release or <dist>_version file found in /etc. The
 * first two hold KEY=value lines, the others one line of free text that is picked apart word by
 * word. The line reader throws at the end of the stream, so the loops over entries have no exit
 * condition and end in a catch. A file that cannot be read counts as no answer, not as an error.
 */
#include "base/plat/unix/osRelease.h"

#include <cctype>
#include <cstring>
#include <dirent.h>
#include <string>

#include "base/plat/Exception.h"
#include "base/plat/strutil.h"
#include "base/plat/unix/osutil.h"
#include "base/rdr/FileInStream.h"

namespace os {

namespace {

const char* const distributions[] = {
    "SuSE",      "debian",    "fedora", "redhat",      "centos",     "mandrake", "mandriva", "rocks",
    "slackware", "yellowdog", "gentoo", "UnitedLinux", "turbolinux", "arch",     "mageia",
};

// Removes the quotes around value in place; false when they are not balanced.
bool unquote(char* value) {
  char quote = value[0];
  size_t len = strlen(value);
  if (len < 2 || value[len - 1] != quote)
    return false;
  value[len - 1] = '\0';
  char* out = value;
  for (char* p = value + 1; *p; ++p) {
    // Backslash escapes count only inside double quotes and only before these characters, so \n
    // stays two characters. The p[1] test matters because strchr also finds the terminating null,
    // and stepping onto it would carry the loop past the end.
    if (quote == '"' && *p == '\\' && p[1] && strchr("\"$'\\`", p[1]))
      ++p;
    *out++ = *p;
  }
  *out = '\0';
  return true;
}

} // namespace

char* readOsReleaseEntry(rdr::InStream& in, plat::DString& line) {
  in.readLine(line, 0, nullptr, false);
  // Only the first '=' splits: A=b=c gives key A and value b=c. The result points into line's
  // buffer and lasts no longer than it.
  char* equals = line.buf ? strchr(line.buf, '=') : nullptr;
  if (!equals)
    return nullptr;
  *equals = '\0';
  char* value = equals + 1;
  if (value[0] != '"' && value[0] != '\'')
    return value;
  return unquote(value) ? value : nullptr;
}

bool readReleaseFile(plat::DString& out, const char* path, const char* nameKey,
                     const char* versionKey) {
  plat::String name, version;
  // The inner catch is the normal end of the file, the outer one a file that did not open. out is
  // written only once both keys have a value.
  try {
    rdr::FileInStream in(path);
    plat::DString line;
    try {
      for (;;) {
        char* value = readOsReleaseEntry(in, line);
        if (strcmp(line.str(), nameKey) == 0)
          name = value;
        else if (strcmp(line.str(), versionKey) == 0)
          version = value;
      }
    } catch (const plat::Exception&) {
    }
  } catch (const plat::Exception&) {
    return false;
  }
  if (name.isNull() || version.isNull())
    return false;
  out = plat::DString("%s %s", name.str(), version.str());
  return true;
}

bool readReleaseText(plat::DString& out, const char* path, const char* distName) {
  plat::DString line;
  try {
    rdr::FileInStream in(path);
    in.readLine(line, 1024, nullptr, false);
  } catch (const plat::Exception&) {
    return false;
  }
  if (line.length() == 0)
    return false;
  std::string text;
  bool valid = false;
  bool stopAtNext = false;
  std::string all = line.str();
  size_t start = 0;
  // "CentOS release 6.5 (Final)" gives "CentOS 6.5": "release" is dropped, makes the line valid
  // and makes the next word the last. "Fedora (Rawhide)" becomes valid at the parenthesis. "12.5"
  // stops at its digit with valid still false and goes on to the fallback below.
  for (;;) {
    size_t blank = all.find(' ', start);
    std::string word = all.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
    if (word == "release") {
      valid = true;
      stopAtNext = true;
    } else if (!word.empty() && word[0] == '(') {
      valid = true;
      break;
    } else {
      text += text.empty() ? word : " " + word;
      if (stopAtNext || (!word.empty() && isdigit(static_cast<unsigned char>(word[0]))))
        break;
    }
    if (blank == std::string::npos)
      break;
    start = blank + 1;
  }
  if (valid)
    return !text.empty() && (out = plat::DString("%s", text.c_str()), true);
  // A bare version takes its name from distName: "12.5" with "debian" gives "Debian 12.5".
  std::string first = all.substr(0, all.find(' '));
  if (!distName || first.empty())
    return false;
  std::string dist = distName;
  dist[0] = static_cast<char>(toupper(static_cast<unsigned char>(dist[0])));
  out = plat::DString("%s %s", dist.c_str(), first.c_str());
  return true;
}

plat::String getOsDescription() {
  plat::DString out;
  if (readReleaseFile(out, "/etc/os-release", "NAME", "VERSION_ID") ||
      readReleaseFile(out, "/etc/lsb-release", "DISTRIB_ID", "DISTRIB_RELEASE"))
    return plat::String(out.str());
  DIR* etc = opendir("/etc");
  if (!etc)
    return plat::String();
  plat::String result;
  while (struct dirent* entry = readdir(etc)) {
    const char* name = entry->d_name;
    const char* match = strstr(name, "release");
    if (!match)
      match = strstr(name, "version");
    // The word must follow '-' or '_', as in redhat-release or debian_version. Testing match ==
    // name first keeps match[-1] inside the string.
    if (!match || match == name || (match[-1] != '-' && match[-1] != '_'))
      continue;
    bool isRelease = strstr(name, "release") != nullptr;
    for (const char* dist : distributions) {
      if (!plat::strStartsWith(name, dist))
        continue;
      plat::DString path("/etc/%s", name);
      if (readReleaseText(out, path.str(), isRelease ? nullptr : dist)) {
        result = out.str();
        break;
      }
    }
    if (!result.isNull())
      break;
  }
  closedir(etc);
  return result;
}

bool isDebianLike() {
  try {
    rdr::FileInStream in("/etc/os-release");
    plat::DString line;
    try {
      for (;;) {
        char* value = readOsReleaseEntry(in, line);
        // ID_LIKE may list several names, so a substring is enough. value is null for a line
        // without '='.
        if ((strcmp(line.str(), "ID") == 0 || strcmp(line.str(), "ID_LIKE") == 0) && value &&
            strcasestr(value, "debian"))
          return true;
      }
    } catch (const plat::Exception&) {
    }
  } catch (const plat::Exception&) {
  }
  return false;
}

} // namespace os
