// Unix sockets at paths of any length (sun_path holds 107 bytes; machine
// folders of tests can be longer), through the folder's descriptor.
#pragma once

#include <string>

namespace tw::flt {

int unixBind(int fd, const std::string& path);
int unixConnect(int fd, const std::string& path);
// Whether something listens at the path now.
bool unixConnectable(const std::string& path);

}  // namespace tw::flt
