// JPEG encoder: the images decode with libjpeg's djpeg to within the quantization's error of the
// source, the segments are the baseline JFIF layout, and the output never passes its buffer.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/jpeg.h"
#include "test_root.h"

namespace {

struct Rgb8 {
    int r, g, b;
};

uint16_t Rgb565(int r, int g, int b) { return static_cast<uint16_t>(((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3)); }
uint16_t Rgb555(int r, int g, int b) { return static_cast<uint16_t>(((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3)); }

// The pixels djpeg decodes from an image; empty when it refuses it.
std::vector<Rgb8> Decode(const std::vector<uint8_t>& jpeg, const std::string& dir, int& w, int& h)
{
    const std::string in = dir + "/image.jpg", out = dir + "/image.ppm";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    std::remove(out.c_str());
    const std::string cmd = "djpeg -pnm -outfile '" + out + "' '" + in + "' 2>'" + dir + "/djpeg.err'";
    if (std::system(cmd.c_str()) != 0)
        return {};
    std::ifstream f(out, std::ios::binary);
    std::string magic;
    int maxval = 0;
    f >> magic >> w >> h >> maxval;
    f.get();
    if (magic != "P6" || maxval != 255)
        return {};
    std::vector<Rgb8> px(static_cast<size_t>(w) * h);
    for (auto& p : px) {
        unsigned char c[3];
        f.read(reinterpret_cast<char*>(c), 3);
        p = {c[0], c[1], c[2]};
    }
    return f ? px : std::vector<Rgb8> {};
}

std::vector<uint8_t> Encode(const std::vector<uint16_t>& px, uint32_t w, uint32_t h, int format)
{
    std::vector<uint8_t> out(4096 + 8 * px.size());
    const uint32_t n = JpegCompress(out.data(), static_cast<uint32_t>(out.size()), px.data(), w, h, format);
    out.resize(n);
    return out;
}

class Jpeg : public ::testing::Test {
protected:
    ScratchRoot root;
};

TEST_F(Jpeg, OneColouredBlockDecodesToItsColour)
{
    const Rgb8 colours[] = {{200, 40, 90}, {0, 0, 0}, {255, 255, 255}, {16, 128, 240}};
    for (const Rgb8& c : colours) {
        const std::vector<uint16_t> px(64, Rgb565(c.r, c.g, c.b));
        const auto jpeg = Encode(px, 8, 8, JPEG_RGB565);
        ASSERT_GT(jpeg.size(), 0u);
        int w = 0, h = 0;
        const auto got = Decode(jpeg, root.path(), w, h);
        ASSERT_EQ(got.size(), 64u) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(w, 8);
        EXPECT_EQ(h, 8);
        // The source as the encoder sees it: channels widened with low bits 0.
        const int r = c.r >> 3 << 3, g = c.g >> 2 << 2, b = c.b >> 3 << 3;
        for (const Rgb8& p : got) {
            EXPECT_NEAR(p.r, r, 8);
            EXPECT_NEAR(p.g, g, 8);
            EXPECT_NEAR(p.b, b, 8);
        }
    }
}

TEST_F(Jpeg, RedAndBlueHalvesStayApart)
{
    std::vector<uint16_t> px(16 * 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x)
            px[y * 16 + x] = x < 8 ? 0xF800 : 0x001F;
    int w = 0, h = 0;
    const auto got = Decode(Encode(px, 16, 8, JPEG_RGB565), root.path(), w, h);
    ASSERT_EQ(got.size(), 128u);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 16; ++x) {
            const Rgb8& p = got[y * 16 + x];
            if (x < 8) {
                EXPECT_GT(p.r, 220);
                EXPECT_LT(p.b, 40);
            } else {
                EXPECT_GT(p.b, 220);
                EXPECT_LT(p.r, 40);
            }
        }
}

TEST_F(Jpeg, AFrameOfManyBlocksDecodesCloseToItsSource)
{
    const uint32_t w = 64, h = 48;
    std::vector<uint16_t> px(w * h);
    std::vector<Rgb8> src(w * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const int r = static_cast<int>(x * 4), g = static_cast<int>(y * 5), b = static_cast<int>((x + y) * 2);
            px[y * w + x] = Rgb555(r, g, b);
            src[y * w + x] = {r >> 3 << 3, g >> 3 << 3, b >> 3 << 3};
        }
    const auto jpeg = Encode(px, w, h, 0);
    int dw = 0, dh = 0;
    const auto got = Decode(jpeg, root.path(), dw, dh);
    ASSERT_EQ(got.size(), px.size());
    double err = 0;
    int worst = 0;
    for (size_t i = 0; i < got.size(); ++i)
        for (int d : {got[i].r - src[i].r, got[i].g - src[i].g, got[i].b - src[i].b}) {
            err += std::abs(d);
            worst = std::max(worst, std::abs(d));
        }
    EXPECT_LT(err / (3.0 * got.size()), 3.0);
    EXPECT_LT(worst, 24);
}

TEST_F(Jpeg, SegmentsFollowTheBaselineLayout)
{
    const std::vector<uint16_t> px(8 * 16, 0x1234);
    const auto j = Encode(px, 8, 16, JPEG_RGB565);
    ASSERT_GT(j.size(), 20u);
    struct {
        uint16_t marker, length;
    } const want[] = {{0xFFE0, 16}, {0xFFDB, 132}, {0xFFC0, 17}, {0xFFC4, 418}, {0xFFDA, 12}};
    EXPECT_EQ(j[0], 0xFF);
    EXPECT_EQ(j[1], 0xD8);
    size_t at = 2;
    for (const auto& w : want) {
        ASSERT_LT(at + 4, j.size());
        EXPECT_EQ((j[at] << 8) | j[at + 1], w.marker);
        EXPECT_EQ((j[at + 2] << 8) | j[at + 3], w.length);
        at += 2 + ((j[at + 2] << 8) | j[at + 3]);
    }
    // SOF0: height 16, width 8.
    EXPECT_EQ((j[2 + 18 + 134 + 5] << 8) | j[2 + 18 + 134 + 6], 16);
    EXPECT_EQ(j[j.size() - 2], 0xFF);
    EXPECT_EQ(j[j.size() - 1], 0xD9);
    // The luminance table at quality 50: 16 * 50 + 50 over 100.
    EXPECT_EQ(j[2 + 18 + 4 + 1], 8);
}

TEST_F(Jpeg, TheOutputNeverPassesItsBuffer)
{
    std::vector<uint16_t> px(64 * 64);
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<uint16_t>(i * 2654435761u >> 7);  // noise: a large image
    std::vector<uint8_t> whole(1 << 20);
    const uint32_t need = JpegCompress(whole.data(), static_cast<uint32_t>(whole.size()), px.data(), 64, 64, 1);
    ASSERT_GT(need, 1000u);
    for (uint32_t cap : {0u, 1u, 100u, 700u, need / 2, need - 1}) {
        std::vector<uint8_t> buf(cap + 16, 0xA5);
        EXPECT_EQ(JpegCompress(buf.data(), cap, px.data(), 64, 64, 1), 0u) << cap;
        for (size_t i = cap; i < buf.size(); ++i)
            ASSERT_EQ(buf[i], 0xA5) << "byte " << i << " past a buffer of " << cap;
    }
    std::vector<uint8_t> exact(need);
    EXPECT_EQ(JpegCompress(exact.data(), need, px.data(), 64, 64, 1), need);
    EXPECT_TRUE(std::equal(exact.begin(), exact.end(), whole.begin()));
    EXPECT_FALSE(write_comment("no room"));
    // Frames that are not whole blocks are not encoded.
    EXPECT_EQ(JpegCompress(whole.data(), 1 << 20, px.data(), 60, 64, 1), 0u);
    EXPECT_EQ(JpegCompress(whole.data(), 1 << 20, px.data(), 0, 0, 1), 0u);
    // A comment after an image that left room.
    const uint32_t n = JpegCompress(whole.data(), 1 << 20, px.data(), 8, 8, 1);
    ASSERT_TRUE(write_comment("hi"));
    EXPECT_EQ(whole[n], 0xFF);
    EXPECT_EQ(whole[n + 1], 0xFE);
    EXPECT_EQ(whole[n + 3], 4);
    EXPECT_EQ(whole[n + 4], 'h');
}

}  // namespace
