// Screen AR flat surfaces and the phone layer: backgrounds and text per block, gradients as
// drawn, the HUD band, the shared kind-6 size, what a show draws again, and the phone image
// warped onto its quadrilateral.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CorvelMacNative/daemon/commands/host_commands.h"
#include "CorvelMacNative/overlays/screen_ar_overlay.h"
#include "CorvelMacNative/platform/api/drawing/graphics_context.h"
#include "CorvelMacNative/platform/api/drawing/png_writer.h"
#include "CorvelMacNative/platform/api/drawing/text_engine.h"
#include "CorvelMacNative/platform/api/runloop/clock.h"
#include "CorvelMacNative/platform/api/runloop/main_queue.h"
#include "CorvelMacNative/platform/api/windows/layer_renderer.h"
#include "CorvelMacNative/tests/overlay_probes.h"
#include "testing/test_support/font_leak_suppressions.h"

namespace {

using nlohmann::json;
using overlays::ScreenArBlock;
using overlays::ScreenArOverlayPanelController;
using overlays::ScreenArSurface;
using platform::Rect;

std::vector<json> surfacesOf(const char* text) { return json::parse(text).get<std::vector<json>>(); }

// Surfaces and blocks as "show_screen_ar" reads them.
std::vector<ScreenArSurface> typed(const std::vector<json>& surfaces) {
  return commands::screenArSurfacesFromObjects(surfaces);
}
std::vector<ScreenArBlock> blocksOf(const json& blocks) {
  return *typed({json{{"blocks", blocks}}}).front().blocks;
}

// One flat surface holding the blocks.
std::vector<json> flat(const json& blocks, bool isDoc = false) {
  return {json{{"kind", 0}, {"isDoc", isDoc}, {"blocks", blocks}}};
}

class NoWindows final : public platform::WindowServer {
 public:
  std::optional<std::vector<platform::WindowInfo>> copyWindowInfo(platform::WindowListOption, bool,
                                                                  std::uint32_t) override {
    return std::vector<platform::WindowInfo>{};
  }
};

class ScreenArSurfacesTest : public ::testing::Test {
 protected:
  platform::VirtualClock clock;
  platform::MainQueue queue{clock};
  platform::Application app{queue, {{1, "Main", {0, 0, 1000, 500}, {0, 0, 1000, 500}, 1}}};
  NoWindows windows;
  std::shared_ptr<ScreenArOverlayPanelController> overlay =
      ScreenArOverlayPanelController::make(app, windows);
  platform::FixedMetricTextEngine metrics;
  platform::ScopedTextEngine installed{metrics};

  void show(const std::vector<json>& surfaces) { overlay->show(typed(surfaces), std::nullopt); }

  // The flat layer's sublayers as (gradient, text) kinds in order.
  std::string structure() const {
    std::string out;
    for (const auto& layer : probe(overlay).flatContainerLayer->sublayers()) {
      out += dynamic_cast<const platform::GradientLayer*>(layer.get()) != nullptr ? 'G' : 'T';
    }
    return out;
  }
  const platform::Layer& sublayer(std::size_t i) const {
    return *probe(overlay).flatContainerLayer->sublayers().at(i);
  }
  platform::Bitmap renderFlat() const {
    return *platform::renderLayer(*probe(overlay).flatContainerLayer, 1);
  }
};

TEST_F(ScreenArSurfacesTest, BlocksGetTheirBackgroundAndTextByTheirSizeKindAndSurface) {
  struct Case {
    json block;
    bool isDoc;
    std::string structure;
    double radius;
    double opacity;
  };
  const Case cases[] = {
      {{{"vi", "a"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.1}, {"ew", 0}}, false, "T", 0, 0},
      {{{"vi", "a"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.1}, {"eh", 0.0004}}, false, "T", 0, 0},
      {{{"vi", "a"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.01}}, false, "G", 2.5, 1},  // 5 points high
      {{{"vi", "a"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.1}}, false, "GT", 2.5, 1},
      {{{"vi", "a"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.1}, {"kind", 6}}, false, "GT", 6, 0.9},
      {{{"vi", "a"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.1}, {"kind", 2}}, true, "GT", 6, 0.9},
      {{{"vi", "a"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.1}, {"kind", 2}}, false, "GT", 2.5, 1},
      {{{"vi", ""}, {"x", 0.1}, {"y", 0.1}, {"w", 0.2}, {"h", 0.1}}, false, "", 0, 0},
      {{{"vi", 7}, {"x", 0.1}}, false, "", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block.dump());
    show(flat(json::array({c.block}), c.isDoc));
    EXPECT_EQ(structure(), c.structure);
    if (!c.structure.empty() && c.structure[0] == 'G') {
      EXPECT_EQ(sublayer(0).cornerRadius, c.radius);
      EXPECT_EQ(sublayer(0).opacity, c.opacity);
      EXPECT_EQ(sublayer(0).frame(), (Rect{100, 50, 200, std::max(500 * c.block["h"].get<double>(), 4.0)}));
    }
  }
  // Without "w" and "ew" a block is 4 % of the host wide (at least 4 points); a phone surface
  // adds nothing here.
  show(surfacesOf(R"([{"kind": 1, "quad": [0,0,1,0,1,1,0,1], "blocks": [{"vi": "p"}]},
                               {"blocks": [{"vi": "a", "h": 0.1}]}])"));
  ASSERT_EQ(structure(), "GT");
  EXPECT_EQ(sublayer(0).frame(), (Rect{0, 0, 40, 50}));
}

TEST_F(ScreenArSurfacesTest, GradientsRunDiagonallyUnlessAWideBackgroundHasBothOtherCorners) {
  // Red top-left, blue bottom-right; green top-right, white bottom-left. The background is 100
  // points high from y = 100; the text lies elsewhere.
  struct Case {
    double width;
    bool withBl;
    bool horizontal;
  };
  const Case cases[] = {{0.22, true, false}, {0.4, true, true}, {0.4, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    json block = {{"vi", "a"}, {"x", 0.9},          {"y", 0.9},         {"w", 0.05},
                  {"h", 0.05}, {"ex", 0},           {"ey", 0.2},        {"ew", c.width},
                  {"eh", 0.2}, {"bgTl", "#FF0000"}, {"bgBr", "0000FF"}, {"tr", "#00FF00"}};
    if (c.withBl) block["bl"] = "#FFFFFF";
    show(flat(json::array({block})));
    const platform::Bitmap picture = renderFlat();
    const int right = static_cast<int>(c.width * 1000) - 3;
    const auto px = [&](int x, int y) { return picture.row(y) + x * 4; };  // B, G, R, A
    const int top = 102, bottom = 197;
    if (c.horizontal) {
      // Left: the mean of red and white; right: the mean of green and blue; top as bottom.
      EXPECT_NEAR(px(1, 150)[2], 255, 8);
      EXPECT_NEAR(px(1, 150)[1], 128, 8);
      EXPECT_NEAR(px(right, 150)[1], 128, 8);
      EXPECT_NEAR(px(right, 150)[0], 128, 8);
      EXPECT_NEAR(px(2, top)[1], px(2, bottom)[1], 3);
    } else {
      EXPECT_GT(px(2, top)[2], 220);  // red corner
      EXPECT_LT(px(2, top)[0], 35);
      EXPECT_GT(px(right, bottom)[0], 220);  // blue corner
      EXPECT_LT(px(right, bottom)[2], 35);
    }
  }
}

TEST_F(ScreenArSurfacesTest, TheHudBandDropsBlocksStartingInItOnlyOverThePlayer) {
  const auto blocks =
      flat(json::array({json{{"vi", "a"}, {"x", 0.1}, {"y", 30.0 / 500}, {"w", 0.2}, {"h", 0.1}},
                        json{{"vi", "b"}, {"x", 0.1}, {"y", 0.5}, {"w", 0.2}, {"h", 0.1}}}));
  overlay->setPlayerHostBounds(Rect{0, 0, 1000, 500});
  overlay->setFullscreenTopHudInset(40);
  show(blocks);
  EXPECT_EQ(structure(), "GT");
  EXPECT_EQ(sublayer(0).frame().y, 250);
  overlay->setFullscreenTopHudInset(0.4);
  EXPECT_EQ(structure(), "GTGT");
  // Over explicit bounds the band does not apply.
  overlay->setFullscreenTopHudInset(40);
  overlay->setExternalHostBounds(Rect{0, 0, 1000, 500});
  EXPECT_EQ(structure(), "GTGT");
}

TEST_F(ScreenArSurfacesTest, KindSixBlocksShareTheSmallerFit) {
  const json shortBlock = {{"vi", "Ngắn"}, {"kind", 6}, {"w", 0.3}, {"h", 0.05}};
  const json longBlock = {{"vi", std::string(120, 'x')}, {"kind", 6}, {"w", 0.3}, {"h", 0.05}};
  const json other = {{"vi", std::string(400, 'y')}, {"kind", 0}, {"w", 0.05}, {"h", 0.01}};
  const auto size = [](const std::vector<json>& blocks) {
    const std::vector<ScreenArBlock> read = blocksOf(json(blocks));
    std::vector<const ScreenArBlock*> pointers;
    for (const ScreenArBlock& b : read) pointers.push_back(&b);
    return overlays::sharedBlockFontSize(pointers, 1000, 1080);
  };
  const auto alone = size({shortBlock});
  const auto longAlone = size({longBlock});
  ASSERT_TRUE(alone && longAlone);
  EXPECT_NEAR(*alone, 15.984, 1e-9);
  EXPECT_LT(*longAlone, *alone);
  EXPECT_EQ(size({shortBlock, longBlock}), longAlone);
  EXPECT_EQ(size({longBlock, shortBlock, other}), longAlone);
  EXPECT_EQ(size({other}), std::nullopt);
}

TEST_F(ScreenArSurfacesTest, OnlyChangedContentIsDrawnAgain) {
  json a = {{"vi", "Xin chào"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.3}, {"h", 0.1}, {"fg", "#FFFF00"}};
  json b = {{"vi", "Tạm biệt"}, {"x", 0.1}, {"y", 0.5}, {"w", 0.3}, {"h", 0.1}};
  show(flat(json::array({a, b})));
  EXPECT_EQ(probe(overlay).flatBuilds, 1);
  EXPECT_EQ(probe(overlay).textImagesRendered, 2);

  struct Step {
    const char* what;
    json a;
    int builds;
    int texts;
  };
  json colour = a, fg = a, ex = a, ey = a, lines = a;
  colour["bgTl"] = "#102030";
  fg["fg"] = "#00FFFF";
  ex["ex"] = 0.11;
  ey["ey"] = 0.09;
  lines["maxLines"] = 2;
  const Step steps[] = {
      {"identical", a, 0, 0},    {"background colour", colour, 1, 0},
      {"text colour", fg, 1, 1}, {"ex", ex, 1, 0},
      {"ey", ey, 1, 0},          {"maxLines", lines, 1, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int builds = probe(overlay).flatBuilds, texts = probe(overlay).textImagesRendered;
    show(flat(json::array({step.a, b})));
    EXPECT_EQ(probe(overlay).flatBuilds - builds, step.builds);
    EXPECT_EQ(probe(overlay).textImagesRendered - texts, step.texts);
  }
}

TEST_F(ScreenArSurfacesTest, HugeBlocksDrawNoTextAndBreakNothing) {
  show(flat(json::array({json{{"vi", "rộng"}, {"x", 0}, {"y", 0.1}, {"w", 1000.0}, {"h", 0.1}},
                         json{{"vi", "cao"}, {"x", -1e300}, {"y", 1e300}, {"w", 1e300}, {"h", 1e300}},
                         json{{"vi", "nhỏ"}, {"x", 0.5}, {"y", 0.5}, {"w", 0.2}, {"h", 0.1}}})));
  EXPECT_EQ(structure(), "GGGT");  // the last block keeps its text
  const platform::Bitmap picture = renderFlat();
  EXPECT_EQ(picture.width, 1000);
}

// Text images are kept until their count reaches a limit, then cleared whole: 161 at the start of
// a rebuild, 97 when the overlay hides.
TEST_F(ScreenArSurfacesTest, TextImagesAreClearedWholeAtTheirCountLimits) {
  const auto blocks = [](const std::string& prefix, int count) {
    json list = json::array();
    for (int i = 0; i < count; ++i) {
      list.push_back({{"vi", prefix + std::to_string(i)},
                      {"x", 0.01 * (i % 90)},
                      {"y", 0.02 * (i / 90)},
                      {"w", 0.01},
                      {"h", 0.02}});
    }
    return flat(list);
  };
  struct Step {
    const char* what;
    std::vector<json> show;  // empty: hide
    std::size_t cached;
    int rendered;
  };
  const Step steps[] = {
      {"96 blocks", blocks("a", 96), 96, 96},
      {"hiding below 97 keeps them", {}, 96, 0},
      {"the same blocks again come from the cache", blocks("a", 96), 96, 0},
      {"65 more make 161", blocks("b", 65), 161, 65},
      {"the next rebuild starts empty", blocks("c", 1), 1, 1},
      {"97 blocks", blocks("d", 96), 97, 96},
      {"hiding at 97 clears", {}, 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const int rendered = probe(overlay).textImagesRendered;
    if (step.show.empty()) {
      overlay->hide();
    } else {
      show(step.show);
    }
    EXPECT_EQ(probe(overlay).blockTextImageCache.size(), step.cached);
    EXPECT_EQ(probe(overlay).textImagesRendered - rendered, step.rendered);
  }
}

// Besides the count limits, the cache holds its images' bytes within a budget, dropping the least
// recently used first; an image on its own over the budget is kept until the next one comes.
TEST(BlockTextImageCacheTest, ItsByteBudgetDropsTheLeastRecentlyUsed) {
  overlays::BlockTextImageCache cache(3 * 400);
  const auto image = [](int side) {
    auto bitmap = std::make_shared<platform::Bitmap>(*platform::makeBitmap(side, side));
    return std::shared_ptr<const platform::Bitmap>(bitmap);
  };
  const auto held = [&cache](std::vector<std::int64_t> keys) {
    std::vector<std::int64_t> found;
    for (const std::int64_t key : keys) {
      if (cache.find(key)) found.push_back(key);
    }
    return found;
  };
  cache.insert(1, image(10));  // 400 bytes each
  cache.insert(2, image(10));
  cache.insert(3, image(10));
  EXPECT_EQ(cache.bytes(), 1200u);
  ASSERT_TRUE(cache.find(1));  // now 2 is the least recently used
  cache.insert(4, image(10));
  EXPECT_EQ(held({3, 4, 1, 2}), (std::vector<std::int64_t>{3, 4, 1}));
  EXPECT_EQ(cache.bytes(), 1200u);
  cache.insert(5, image(20));  // 1600 bytes: everything else goes
  EXPECT_EQ(held({1, 3, 4, 5}), std::vector<std::int64_t>{5});
  EXPECT_EQ(cache.size(), 1u);
  cache.insert(6, image(10));
  EXPECT_EQ(held({5, 6}), std::vector<std::int64_t>{6});
  cache.insert(6, image(15));  // replaced, counted once
  EXPECT_EQ(cache.bytes(), 900u);
  cache.clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
}

// Only the part of a block inside the host is drawn, and it looks as that part of the whole
// block would: a block across the left edge of a 1000-point host shows the right half of the same
// block drawn whole on a host twice as wide (the text's size depends on the host's height only).
TEST(ScreenArVisiblePartTest, ABlockAcrossTheHostsEdgeShowsThatPartOfTheWholeBlock) {
  platform::ScopedTextEngine real(platform::pangoTextEngine());
  const auto picture = [](double hostWidth, double x, double w) {
    platform::Layer layer;
    layer.setFrame({0, 0, hostWidth, 500});
    overlays::BlockTextImageCache cache;
    const json block = {{"vi", "Xin chào các bạn"},
                        {"x", x},
                        {"y", 0.4},
                        {"w", w},
                        {"h", 0.1},
                        {"ew", 0},
                        {"align", 2},
                        {"fontH", 0.08}};
    overlays::buildFlatLayer(layer, cache, hostWidth, 500, 2, 0, typed(flat(json::array({block}))));
    EXPECT_EQ(cache.size(), 1u);
    return *platform::renderLayer(layer, 2);
  };
  const platform::Bitmap whole = picture(2000, 0, 0.5);   // 0 to 1000 points
  const platform::Bitmap cut = picture(1000, -0.5, 1.0);  // -500 to 500 points
  ASSERT_EQ(cut.width, 2000);
  ASSERT_EQ(cut.height, whole.height);
  int inked = 0;
  for (int y = 0; y < cut.height; ++y) {
    const std::uint8_t* left = cut.row(y);
    const std::uint8_t* right = whole.row(y) + 1000 * 4;
    ASSERT_TRUE(std::equal(left, left + 1000 * 4, right)) << "row " << y;
    for (int x = 0; x < 1000; ++x) inked += left[x * 4 + 3] != 0;
    for (int x = 1000; x < 2000; ++x) ASSERT_EQ(left[x * 4 + 3], 0) << x << ", " << y;
  }
  EXPECT_GT(inked, 100) << "the text's right half is in view";
}

// The peak resident size while drawing, from a reset of the kernel's high-water mark.
std::optional<std::int64_t> residentKilobytes(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
  }
  return std::nullopt;
}

// A block many screens large (4 x 7 host sizes, once some 930 MB of pixels at scale 2) costs no
// more than the screen: the process's peak resident size grows by less than 160 MB.
TEST(ScreenArVisiblePartTest, AHugeBlockCostsNoMoreThanTheScreen) {
  platform::ScopedTextEngine real(platform::pangoTextEngine());
  platform::Layer layer;
  layer.setFrame({0, 0, 1920, 1080});
  overlays::BlockTextImageCache cache;
  const auto surfaces = typed(flat(json::array({json{{"vi", "A"}, {"w", 4}, {"h", 7}}})));
  overlays::buildFlatLayer(layer, cache, 1920, 1080, 2, 0,
                           typed(flat(json::array({json{{"vi", "B"}}}))));  // warm up
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // the high-water mark starts again from the present size
  }
  const auto before = residentKilobytes("VmHWM:");
  if (!before) GTEST_SKIP() << "no resident size figures";
  overlays::buildFlatLayer(layer, cache, 1920, 1080, 2, 0, surfaces);
  const auto peak = residentKilobytes("VmHWM:");
  ASSERT_TRUE(peak);
  EXPECT_LT(*peak - *before, 160 * 1024) << "kB";
  ASSERT_EQ(layer.sublayers().size(), 2u);
  const platform::Layer& text = *layer.sublayers()[1];
  EXPECT_EQ(text.frame(), (Rect{0, 0, 1920, 1080}));
  const std::shared_ptr<const platform::Bitmap>& image = text.contents;
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->width, 3840);
  EXPECT_EQ(image->height, 2160);
}

// The phone layer.

TEST(ScreenArQuadTransformTest, MapsTheCanvasCornersOntoTheQuadrilateral) {
  const auto rectangle =
      overlays::quadTransform({platform::Point{100, 50}, {420, 50}, {420, 450}, {100, 450}}, 160, 200);
  ASSERT_TRUE(rectangle);
  EXPECT_NEAR(rectangle->m[0][3], 0, 1e-12);  // g
  EXPECT_NEAR(rectangle->m[1][3], 0, 1e-12);  // h
  EXPECT_NEAR(rectangle->m[0][0], 2, 1e-12);
  EXPECT_NEAR(rectangle->m[3][0], 100, 1e-9);

  const std::array<platform::Point, 4> trapezoid{
      platform::Point{300, 100}, {700, 120}, {800, 450}, {200, 420}};
  const auto warp = overlays::quadTransform(trapezoid, 360, 640);
  ASSERT_TRUE(warp);
  const platform::Point corners[] = {{0, 0}, {360, 0}, {360, 640}, {0, 640}};
  for (int k = 0; k < 4; ++k) {
    const auto mapped = warp->apply(corners[k]);
    ASSERT_TRUE(mapped);
    EXPECT_NEAR(mapped->x, trapezoid[k].x, 1e-6);
    EXPECT_NEAR(mapped->y, trapezoid[k].y, 1e-6);
  }
  EXPECT_FALSE(overlays::quadTransform({platform::Point{0, 0}, {100, 0}, {200, 0}, {0, 100}}, 160, 200));
  EXPECT_FALSE(overlays::quadTransform({platform::Point{0, 0}, {0, 0}, {100, 100}, {0, 100}}, 160, 200));
}

class ScreenArPhoneTest : public ScreenArSurfacesTest {
 protected:
  static json phone(const json& quad, double cw = 360, double ch = 640, const char* vi = "Tin nhắn") {
    return {{"kind", 1},
            {"quad", quad},
            {"cw", cw},
            {"ch", ch},
            {"blocks", json::array({json{{"vi", vi},
                                         {"x", 0.1},
                                         {"y", 0.1},
                                         {"w", 0.8},
                                         {"h", 0.2},
                                         {"bgTl", "#00C000"},
                                         {"bgBr", "#00C000"}}})}};
  }
  const platform::Layer* image() const {
    const auto& layers = probe(overlay).phoneContainerLayer->sublayers();
    return layers.empty() ? nullptr : layers.front().get();
  }
  const json square = json::array({0.3, 0.2, 0.5, 0.2, 0.5, 0.8, 0.3, 0.8});
};

TEST_F(ScreenArPhoneTest, OnlyTheFirstPhoneSurfaceIsDrawnAtTwiceItsCanvasWithinLimits) {
  struct Case {
    double cw, ch;
    int pw, ph;
  };
  const Case cases[] = {{100, 150, 320, 400}, {1000, 1200, 1600, 2000}, {360, 640, 720, 1280}};
  for (const Case& c : cases) {
    show({phone(square, c.cw, c.ch), phone(square, 500, 500, "khác")});
    ASSERT_EQ(probe(overlay).phoneContainerLayer->sublayers().size(), 1u);
    ASSERT_NE(probe(overlay).phoneImage.image, nullptr);
    EXPECT_EQ(probe(overlay).phoneImage.image->width, c.pw);
    EXPECT_EQ(probe(overlay).phoneImage.image->height, c.ph);
    EXPECT_EQ(image()->bounds(), (Rect{0, 0, std::max(c.cw, 160.0), std::max(c.ch, 200.0)}));
    EXPECT_EQ(image()->contentsScale, 2);
    EXPECT_EQ(image()->minificationFilter, platform::ScalingFilter::trilinear);
  }
  EXPECT_TRUE(structure().empty());  // the flat layer holds nothing of a phone
}

TEST_F(ScreenArPhoneTest, MalformedOrDegenerateQuadsEmptyTheLayer) {
  show({phone(square)});
  ASSERT_NE(image(), nullptr);
  const auto cached = probe(overlay).phoneImage.image;
  for (const json& quad : {json::array({0.3, 0.2, 0.5, 0.2, 0.5, 0.8, 0.3}),
                           json::array({0.3, 0.2, 0.5, 0.2, 0.5, 0.8, 0.3, 0.8, 0.1}),
                           json::array({0.3, 0.2, 0.5, 0.2, 0.5, 0.8, 0.3, "0.8"})}) {
    show({phone(square), json{{"blocks", json::array()}}});
    ASSERT_NE(image(), nullptr);
    show({phone(quad)});
    EXPECT_EQ(image(), nullptr) << quad.dump();
  }
  show({phone(json::array({0.1, 0.1, 0.2, 0.1, 0.3, 0.1, 0.1, 0.5}))});  // collinear
  EXPECT_EQ(image(), nullptr);
  EXPECT_EQ(probe(overlay).phoneImage.image, cached) << "the image is kept";

  // A moved block keeps the image; a show without a phone forgets it.
  json moved = phone(square);
  moved["blocks"][0]["x"] = 0.3;
  const int rendered = probe(overlay).phoneImagesRendered;
  show({moved});
  EXPECT_EQ(probe(overlay).phoneImagesRendered, rendered);
  EXPECT_EQ(probe(overlay).phoneImage.image, cached);
  show(flat(json::array({json{{"vi", "a"}}})));
  EXPECT_EQ(image(), nullptr);
  EXPECT_EQ(probe(overlay).phoneImage.image, nullptr);
}

// A phone block's style keys change its picture as they change a flat block's.
TEST_F(ScreenArPhoneTest, BlocksDrawWithTheirOwnStyleKeys) {
  platform::ScopedTextEngine real(platform::pangoTextEngine());
  const json base = {
      {"vi", "Xin chào các bạn"}, {"x", 0.1},          {"y", 0.1},       {"w", 0.8}, {"h", 0.3},
      {"bgTl", "#000000"},        {"bgBr", "#000000"}, {"fg", "#FFFFFF"}};
  const auto phonePicture = [](const json& block) {
    return overlays::renderPhoneImage(blocksOf(json::array({block})), 360, 640)->pixels;
  };
  const auto flatPicture = [&](const json& block) {
    show(flat(json::array({block})));
    return renderFlat().pixels;
  };
  struct Case {
    const char* key;
    json before;  // added to the base block
    json after;
  };
  const Case cases[] = {
      {"kind", json::object(), {{"kind", 6}}},
      {"maxLines", json::object(), {{"maxLines", 3}}},
      {"bold", {{"kind", 6}}, {{"kind", 6}, {"bold", true}}},  // kind 6 is regular unless bold
      {"align", json::object(), {{"align", 2}}},
      {"fontH", json::object(), {{"fontH", 0.06}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    json before = base, after = base;
    before.update(c.before);
    after.update(c.after);
    EXPECT_NE(flatPicture(before), flatPicture(after));
    EXPECT_NE(phonePicture(before), phonePicture(after));
  }
}

// Without "fg" phone text takes the text fallback colour, not white; "ew" 0 keeps the background.
TEST_F(ScreenArPhoneTest, TextFallsBackToOffWhiteAndEveryBlockKeepsItsBackground) {
  platform::ScopedTextEngine real(platform::pangoTextEngine());
  const json block = {{"vi", "HHHH"},  {"x", 0.1},          {"y", 0.1},          {"w", 0.8}, {"h", 0.2},
                      {"fontH", 0.12}, {"bgTl", "#00C000"}, {"bgBr", "#00C000"}, {"ew", 0}};
  const platform::Bitmap picture = *overlays::renderPhoneImage(blocksOf(json::array({block})), 360, 640);
  // The brightest pixel lies inside a stroke of a glyph: the text colour itself.
  std::array<int, 3> brightest{};  // red, green, blue
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = picture.row(y) + x * 4;
      if (p[0] + p[1] + p[2] > brightest[0] + brightest[1] + brightest[2]) brightest = {p[2], p[1], p[0]};
    }
  }
  EXPECT_NEAR(brightest[0], 250, 1);  // 0.98
  EXPECT_NEAR(brightest[1], 250, 1);
  EXPECT_EQ(brightest[2], 255);
  // The background is 4 points wide from the block's left edge (36 points), at twice the size.
  const std::uint8_t* background = picture.row(2 * (64 + 64)) + 2 * 37 * 4;
  EXPECT_EQ(background[1], 0xC0);
  EXPECT_EQ(background[3], 0xFF);
  EXPECT_EQ(picture.row(2 * (64 + 64))[2 * 20 * 4 + 3], 0) << "left of the block";
}

TEST_F(ScreenArPhoneTest, TheWarpedImageShowsTheBackgroundInsideTheQuadrilateralOnly) {
  platform::ScopedTextEngine real(platform::pangoTextEngine());
  // A trapezoid narrower at the top; the one block fills the canvas.
  json surface = phone(json::array({0.35, 0.1, 0.65, 0.1, 0.8, 0.9, 0.2, 0.9}));
  surface["blocks"][0].update(json{{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}, {"vi", "Điện thoại"}});
  show({surface});
  const platform::Bitmap picture = *platform::renderLayer(*probe(overlay).phoneContainerLayer, 1);
  ASSERT_TRUE(
      platform::writePngFile(picture.view(), CORVEL_BINARY_DIR "/CorvelMacNative/screen_ar_phone.png"));
  const auto green = [&](int x, int y) {
    const std::uint8_t* p = picture.row(y) + x * 4;
    return p[3] > 200 && p[1] > 150 && p[2] < 60 && p[0] < 60;
  };
  const auto clear = [&](int x, int y) { return picture.row(y)[x * 4 + 3] == 0; };
  EXPECT_TRUE(green(500, 120)) << "middle, above the text";
  EXPECT_TRUE(green(230, 440)) << "bottom left, inside";
  EXPECT_TRUE(green(370, 60)) << "top left, inside";
  EXPECT_TRUE(clear(330, 60)) << "left of the narrow top";
  EXPECT_TRUE(clear(670, 60)) << "right of the narrow top";
  EXPECT_TRUE(clear(500, 30)) << "above";
  EXPECT_TRUE(clear(500, 470)) << "below";
  EXPECT_TRUE(clear(150, 250)) << "left";
}

}  // namespace
