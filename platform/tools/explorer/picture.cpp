/*
 * Answers every request with false and a fixed error text, writing no file.
 */
#include "picture.h"

namespace explorer {

bool writePicture(const std::string&, const std::u16string&, const std::vector<Handler>&, const std::vector<Item>&,
                  std::string& error)
{
    error = "not available yet";
    return false;
}

}  // namespace explorer
