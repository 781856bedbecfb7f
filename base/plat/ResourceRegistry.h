// Named blocks of memory that a program registers for the library to read in place of files
// (catalogue files "strings.<locale>.po" first of all).
#pragma once

namespace plat {

struct Resource {
  int size;
  const void* data;
};

// {0, null} when nothing of that name is registered.
Resource findResource(const char* name);
// Adds the resource, or replaces the size and data of one of that name. data is borrowed and
// must stay valid until exit. Not for use from several threads.
void registerResource(const char* name, int size, const void* data);

} // namespace plat
