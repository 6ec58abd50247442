// The host's picture of a folder: one tile per item, its badge drawn from the
// handler's own icon resource, as a PNG file.
#pragma once

#include <string>
#include <vector>

#include "shellview.h"

namespace explorer {

bool writePicture(const std::string& file, const std::u16string& folder, const std::vector<Handler>& handlers,
                  const std::vector<Item>& items, std::string& error);

}  // namespace explorer
