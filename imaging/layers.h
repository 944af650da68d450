// The layers of one named-command run: the request's image as "background" plus the images
// that the layer commands create, each under a lower-case name.
#pragma once
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "imaging/image.h"
#include "imaging/operation.h"

namespace vt4::imaging {

class CLayerSet {
 public:
  // The base image is not owned; it is the layer "background" from the start.
  explicit CLayerSet(CBaseImage& base);
  CLayerSet(const CLayerSet&) = delete;
  CLayerSet& operator=(const CLayerSet&) = delete;

  CBaseImage& Base() { return base_; }
  // Inserts when |name| is not present yet and takes ownership; false (image discarded) when
  // it is.
  bool Add(std::u16string name, std::unique_ptr<CBaseImage> image);
  // The layer of that exact name, or null.
  CBaseImage* Find(std::u16string_view name) const;

 private:
  CBaseImage& base_;
  std::map<std::u16string, CBaseImage*, std::less<>> layers_;
  std::vector<std::unique_ptr<CBaseImage>> owned_;
};

using LayerOperationFn = ImageStatus (*)(CLayerSet& layers, const language::CParamSet& params,
                                         const CRunContext& context);
struct CLayerOperation {
  std::u16string_view name;
  LayerOperationFn run;
  std::string_view help = {};  // the command reference, as in COperation
  std::span<const CParamInfo> params = {};
};

// layernew, layercopy, layerblend: known only to named commands.
std::span<const CLayerOperation> LayerOperations();

// A layer name as the layer commands read it: trimmed of white space, lower-cased.
std::u16string LayerName(const language::CParamSet& params, std::u16string_view key);

// The path of a picture named relative to the Images folder, or empty when the name would
// leave that folder (absolute, a drive prefix, a backslash, a parent step, a NUL) or is empty.
std::string ImagesFolderPath(const std::string& images_folder, std::u16string_view file);

}  // namespace vt4::imaging
