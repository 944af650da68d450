/*
 * Keeps the named layers of one picture and supplies the operations that create, copy and blend
 * them. CLayerSet maps names to images: the background is the caller's own image, and layers added
 * later belong to the set. Each operation reads its parameters, looks up or adds layers by
 * normalised name and reports an ImageStatus. The operations are published as a table with their
 * parameter descriptions, through LayerOperations. Pictures for new layers are loaded only by
 * paths that ImagesFolderPath accepts.
 */
#include "imaging/layers.h"

#include <algorithm>

#include "language/param_set.h"
#include "imaging/geometry/blend.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace vt4::imaging {

using language::CParamSet;

// The background is entered by pointer and not put into owned_, so |base| must outlive the set.
CLayerSet::CLayerSet(CBaseImage& base) : base_(base) { layers_.emplace(u"background", &base); }

// The map holds plain pointers and owned_ keeps the images alive. The pointer is taken before the
// move, which would leave |image| null. On a refusal the passed image is destroyed with the
// parameter.
bool CLayerSet::Add(std::u16string name, std::unique_ptr<CBaseImage> image) {
  if (!image || layers_.count(name)) return false;
  layers_.emplace(std::move(name), image.get());
  owned_.push_back(std::move(image));
  return true;
}

CBaseImage* CLayerSet::Find(std::u16string_view name) const {
  auto it = layers_.find(name);
  return it == layers_.end() ? nullptr : it->second;
}

namespace {

bool IsSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// Out-of-range values are pulled in and not refused: 300 becomes 255 and -5 becomes 0.
int Alpha(const CParamSet& params) {
  return std::clamp(params.GetIntAlias(u"alpha", u"a", 255), 0, 255);
}

// The layer joins the set before |file| is looked at. When the picture cannot be found or loaded,
// the status reports it, but the filled layer is already there under its name.
ImageStatus LayerNew(CLayerSet& layers, const CParamSet& params, const CRunContext& context) {
  std::u16string name = LayerName(params, u"name");
  if (name.empty()) return ImageStatus::InvalidParameter;
  CBaseImage& base = layers.Base();
  auto layer = std::make_unique<CBaseImage>();
  ImageStatus st =
      layer->CreateCanvas(static_cast<int>(base.Width()), static_cast<int>(base.Height()),
                          params.GetColor(u"bgcolor", 0x00000000));
  if (st != ImageStatus::Ok) return st;
  // Add takes over the ownership, so the plain pointer is kept for drawing afterwards; the set
  // keeps the image alive.
  CBaseImage* target = layer.get();
  if (!layers.Add(name, std::move(layer))) return ImageStatus::InvalidParameter;
  std::u16string file = params.GetString(u"file");
  if (file.empty()) return ImageStatus::Ok;
  // The picture must come from the Images folder; any other name is as good as missing.
  std::string path = ImagesFolderPath(context.images_folder, file);
  if (path.empty()) return ImageStatus::FileNotFound;
  CBaseImage picture;
  // A new image starts with the default bound, so the limit of this run has to be set before the
  // load.
  picture.SetMaxSourcePixels(context.max_source_pixels);
  st = picture.LoadFile(platform::FromUtf8(path));
  if (st != ImageStatus::Ok) return st;
  target->DrawStretched(picture, static_cast<int>(target->Width()),
                        static_cast<int>(target->Height()), Alpha(params), 7);
  return ImageStatus::Ok;
}

// Draws the source over a fully transparent canvas of its size, so |alpha| sets the opacity of the
// copy. Source and copy share no pixels afterwards.
ImageStatus LayerCopy(CLayerSet& layers, const CParamSet& params, const CRunContext&) {
  std::u16string from = LayerName(params, u"from");
  std::u16string name = LayerName(params, u"name");
  if (from.empty() || name.empty()) return ImageStatus::InvalidParameter;
  CBaseImage* source = layers.Find(from);
  if (!source) return ImageStatus::InvalidParameter;
  auto copy = std::make_unique<CBaseImage>();
  ImageStatus st = copy->CreateCanvas(static_cast<int>(source->Width()),
                                      static_cast<int>(source->Height()), 0x00000000);
  if (st != ImageStatus::Ok) return st;
  CBaseImage* target = copy.get();
  if (!layers.Add(name, std::move(copy))) return ImageStatus::InvalidParameter;
  target->DrawAt(*source, 0, 0, Alpha(params));
  return ImageStatus::Ok;
}

ImageStatus LayerBlend(CLayerSet& layers, const CParamSet& params, const CRunContext&) {
  CBaseImage* from = layers.Find(LayerName(params, u"from"));
  CBaseImage* to = layers.Find(LayerName(params, u"to"));
  if (!from || !to) return ImageStatus::InvalidParameter;
  // Blending needs equal sizes and nothing is scaled, so 100x50 into 100x60 is refused before |to|
  // is changed.
  if (from->Width() != to->Width() || from->Height() != to->Height())
    return ImageStatus::ValueOverflow;
  BlendLayers(*to, *from, params.GetLowerString(u"method"), Alpha(params));
  return ImageStatus::Ok;
}

using T = ParamType;

constexpr std::string_view kLayerRange = "trimmed, lower-cased";

// These tables only describe the parameters. The defaults and ranges are written again in the code
// that reads them, such as 255 in Alpha, so both must be changed together.
constexpr CParamInfo kLayerNewParams[] = {
    {"name", "", T::kText, "", "trimmed, lower-cased; not empty, not taken",
     "name of the new layer"},
    {"bgcolor", "", T::kColour, "#00000000", "", "fill of the new layer"},
    {"file", "", T::kText, "", "inside the Images folder", "picture stretched over the new layer"},
    {"alpha", "a", T::kInteger, "255", "clamped to 0..255", "opacity of the picture"},
};

constexpr CParamInfo kLayerCopyParams[] = {
    {"from", "", T::kText, "", kLayerRange, "the layer copied"},
    {"name", "", T::kText, "", "trimmed, lower-cased; not taken", "name of the copy"},
    {"alpha", "a", T::kInteger, "255", "clamped to 0..255", "opacity of the copy"},
};

constexpr CParamInfo kLayerBlendParams[] = {
    {"method", "", T::kLowerText, "",
     "darken, multiply, burn, lighten, screen, dodge, overlay, softlight, hardlight, vividlight, "
     "linearlight, pinlight, difference, exclusion, hue, saturation, color, value; "
     "any other: normal",
     "blend mode"},
    {"from", "", T::kText, "", kLayerRange, "the upper layer, blended in"},
    {"to", "", T::kText, "", kLayerRange, "the lower layer, which receives the result"},
    {"alpha", "a", T::kInteger, "255", "clamped to 0..255", "opacity of the blend"},
};

constexpr CLayerOperation kLayerOperations[] = {
    {.name = u"layernew",
     .run = LayerNew,
     .help = "add a layer of the background's size",
     .params = kLayerNewParams},
    {.name = u"layercopy",
     .run = LayerCopy,
     .help = "copy a layer under a new name",
     .params = kLayerCopyParams},
    {.name = u"layerblend",
     .run = LayerBlend,
     .help = "blend one layer into another of the same size",
     .params = kLayerBlendParams},
};

}  // namespace

std::span<const CLayerOperation> LayerOperations() { return kLayerOperations; }

// Layers are stored and looked up by this form, so " Top " and "top" name the same layer. A value
// made only of blanks becomes empty, which LayerNew and LayerCopy refuse.
std::u16string LayerName(const CParamSet& params, std::u16string_view key) {
  std::u16string v = params.GetString(key);
  size_t b = 0, e = v.size();
  while (b < e && IsSpace(v[b])) ++b;
  while (e > b && IsSpace(v[e - 1])) --e;
  return platform::LowerAscii(std::u16string_view(v).substr(b, e - b));
}

// Empty means refused. Absolute paths, a drive prefix such as "c:", backslashes and NULs are
// turned away before the components are checked.
std::string ImagesFolderPath(const std::string& images_folder, std::u16string_view file) {
  if (file.empty() || images_folder.empty()) return {};
  if (file.front() == u'/') return {};
  if (file.size() >= 2 && file[1] == u':') return {};
  if (file.find(u'\\') != file.npos || file.find(u'\0') != file.npos) return {};
  // No component may be "..": split on '/' and look at each piece.
  size_t start = 0;
  // The <= also covers the empty piece after a trailing slash, and start = end + 1 then passes the
  // size and ends the loop. "a/../b" is refused at its second piece, while "..a" passes because
  // whole pieces are compared.
  while (start <= file.size()) {
    size_t end = file.find(u'/', start);
    if (end == file.npos) end = file.size();
    if (file.substr(start, end - start) == u"..") return {};
    start = end + 1;
  }
  return platform::JoinPath(images_folder, platform::ToUtf8(file));
}

}  // namespace vt4::imaging
