// The picture a player shows, for inputs whose stored picture is not it:
// HDR video, interlaced video, colour detail through the stages that scale
// ahead of the palette graph, and extreme shapes. Each GIF is read back and
// looked at as a person would: the colour of flat patches, where an edge
// stands on neighbouring rows, the contrast of fine colour stripes, the
// GIF's size.
#include "decoded_conversion.h"
#include "job_helpers.h"
#include "media_check.h"
#include "palette_graph.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
}

using json = nlohmann::json;
using vorlo_test::job;

namespace {

using rgb = std::array<double, 3>;

// Mean colour of the square of `size` pixels centred at (cx, cy).
rgb mean_colour(const gif_picture& p, int cx, int cy, int size) {
    rgb sum{0, 0, 0};
    int n = 0;
    for (int y = cy - size / 2; y < cy + size / 2; ++y) {
        for (int x = cx - size / 2; x < cx + size / 2; ++x) {
            const uint8_t* px = &p.bgra[(static_cast<std::size_t>(y) * p.width + x) * 4];
            sum[0] += px[2];
            sum[1] += px[1];
            sum[2] += px[0];
            ++n;
        }
    }
    return {sum[0] / n, sum[1] / n, sum[2] / n};
}

// HLG and PQ video is shown as a player shows it on a standard display:
// colours within the standard range keep their values, grey stays grey.
// The fixtures hold five flat patches whose standard-range colours are
// known. Where FFmpeg lacks zscale, the fixture only tags the patches with
// the HDR transfer and the library leaves HDR pictures as they are, so the
// same colours come back there too.
TEST(Picture, HdrPatchesKeepTheirStandardRangeColours) {
    const rgb patches[] = {
        {200, 40, 40}, {40, 160, 60}, {50, 60, 190}, {128, 128, 128}, {235, 235, 235}};
    struct {
        const char* fixture;
        int width;
        bool upright_on_its_side; // patches from bottom to top
    } cases[] = {
        {"hdr_hlg.mp4", 320, false},
        {"hdr_pq.mp4", 320, false},
        {"hdr_hlg.mp4", 160, false},
        {"hdr_pq_rot90.mp4", 64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " at width " + std::to_string(c.width));
        gif_info gif;
        std::vector<gif_picture> pictures;
        if (!convert_and_decode(c.fixture, 0, 400, c.width, 10, &gif, &pictures)) {
            continue;
        }
        // Patches of 64 source pixels, at the GIF's scale.
        double s = c.upright_on_its_side ? c.width / 64.0 : c.width / 320.0;
        ASSERT_EQ(gif.width, c.upright_on_its_side ? 64 * s : 320 * s);
        ASSERT_EQ(gif.height, c.upright_on_its_side ? 320 * s : 64 * s);
        for (int k = 0; k < 5; ++k) {
            int along = static_cast<int>((64 * k + 32) * s);
            int across = static_cast<int>(32 * s);
            int size = static_cast<int>(32 * s);
            rgb got = c.upright_on_its_side
                          ? mean_colour(pictures[0], across, gif.height - along, size)
                          : mean_colour(pictures[0], along, across, size);
            for (int ch = 0; ch < 3; ++ch) {
                // Measured: within 2 levels; unmapped, the red patch comes
                // out (144,63,45) with HLG and (119,75,58) with PQ.
                EXPECT_NEAR(got[ch], patches[k][ch], 6.0) << "patch " << k << " channel " << ch;
            }
            // A tint of a few levels is not seen; 4:2:0 scaling alone
            // gives up to 3 (FFmpeg 4.3, which keeps the picture unmapped).
            if (patches[k][0] == patches[k][1]) {
                EXPECT_NEAR(got[0], got[1], 4.0) << "grey patch " << k << " is tinted";
                EXPECT_NEAR(got[1], got[2], 4.0) << "grey patch " << k << " is tinted";
            }
        }
    }
}

// Standard-range video in BT.2020 primaries (cameras and phones set to
// BT.2020, UHD broadcast) is shown in the BT.709 primaries of a standard
// display: the patches keep their colours. Read as BT.709, the red patch
// comes out (165,72,50). The conversion needs zscale, which FFmpeg 4.3 as
// Debian 11 builds it lacks; there the fixture is only tagged, and the
// pictures go to the graph as they are.
TEST(Picture, WideGamutPatchesKeepTheirColours) {
    if (!avfilter_get_by_name("zscale")) {
        GTEST_SKIP() << "this FFmpeg has no zscale, which converts the primaries";
    }
    const rgb patches[] = {
        {200, 40, 40}, {40, 160, 60}, {50, 60, 190}, {128, 128, 128}, {235, 235, 235}};
    struct {
        const char* fixture;
        int width;
        double within; // levels
    } cases[] = {
        {"bt2020_sdr10.mp4", 320, 1.5},
        {"bt2020_sdr10.mp4", 160, 1.5},
        // Eight bits in the wider primaries hold the patches only to a few
        // levels, and how many differs by release: FFmpeg 5.1's own
        // conversion of this file to BT.709 shows (198,41,40) and
        // (35,161,60) for the first two, FFmpeg 9.0 gives 31 for that 40.
        // Read as BT.709, the first patch is 35 levels off.
        {"bt2020_sdr8.mp4", 320, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " at width " + std::to_string(c.width));
        gif_info gif;
        std::vector<gif_picture> pictures;
        if (!convert_and_decode(c.fixture, 0, 400, c.width, 10, &gif, &pictures)) {
            continue;
        }
        double s = c.width / 320.0;
        ASSERT_EQ(gif.width, c.width);
        ASSERT_EQ(gif.height, 64 * s);
        for (int k = 0; k < 5; ++k) {
            rgb got = mean_colour(pictures[0], static_cast<int>((64 * k + 32) * s),
                                  static_cast<int>(32 * s), static_cast<int>(32 * s));
            for (int ch = 0; ch < 3; ++ch) {
                EXPECT_NEAR(got[ch], patches[k][ch], c.within)
                    << "patch " << k << " channel " << ch;
            }
        }
    }
}

bool blue(const rgb& c) {
    return c[2] > 150 && c[0] < 100;
}

bool red(const rgb& c) {
    return c[0] > 150 && c[2] < 100;
}

// A photo is shown as its EXIF Orientation asks, as every viewer shows it:
// a picture taken upright on a phone, stored on its side, comes out upright
// at the size of the upright picture, its top (a blue band over the stored
// top rows) where the turn puts it; the start's size check sees the same
// shape, and refuses a picture whose upright GIF would be too tall.
// FFmpeg's JPEG decoder gives the orientation from FFmpeg 5.0 on.
TEST(Picture, PhotosAreTurnedAsTheirExifOrientationSays) {
#if LIBAVCODEC_VERSION_MAJOR < 59
    GTEST_SKIP() << "FFmpeg before 5.0 does not give a JPEG's EXIF orientation";
#endif
    enum side { top, right, bottom, left, none };
    struct {
        const char* fixture;
        int width;
        int want_width, want_height; // 0 when refused
        side band;
    } cases[] = {
        {"photo_exif6.jpg", 240, 240, 320, right},
        {"photo_exif8.jpg", 240, 240, 320, left},
        {"photo_exif3.jpg", 320, 320, 240, bottom},
        {"photo_plain.jpg", 240, 240, 180, top},
        {"photo_wide_exif6.jpg", 64, 64, 16000, none},
        {"photo_wide_exif6.jpg", 480, 0, 0, none}, // 480x120000
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " at width " + std::to_string(c.width));
        if (c.want_height == 0) {
            scratch_dir dir;
            job j(fixture(c.fixture), dir.path() + "/out.gif", 0, -1, c.width, 10);
            EXPECT_EQ(j.id(), VORLO_START_BAD_ARGS);
            continue;
        }
        gif_info gif;
        std::vector<gif_picture> pictures;
        if (!convert_and_decode(c.fixture, 0, -1, c.width, 10, &gif, &pictures)) {
            continue;
        }
        EXPECT_EQ(gif.width, c.want_width);
        EXPECT_EQ(gif.height, c.want_height);
        if (gif.width != c.want_width || gif.height != c.want_height || c.band == none) {
            continue;
        }
        int w = gif.width;
        int h = gif.height;
        // Centres of squares a sixteenth of the width in from each edge.
        int in = w / 16;
        int at[4][2] = {{w / 2, in}, {w - in, h / 2}, {w / 2, h - in}, {in, h / 2}};
        for (int edge = top; edge <= left; ++edge) {
            rgb got = mean_colour(pictures[0], at[edge][0], at[edge][1], in);
            if (edge == c.band) {
                EXPECT_TRUE(blue(got)) << "edge " << edge << " is not the band: " << got[0] << ","
                                       << got[1] << "," << got[2];
            } else if (edge == (c.band + 2) % 4) {
                EXPECT_TRUE(red(got)) << "edge " << edge << " is not red: " << got[0] << ","
                                      << got[1] << "," << got[2];
            }
        }
    }
}

// Column of the first bright pixel on row y, or -1.
int left_edge(const gif_picture& p, int y) {
    for (int x = 0; x < p.width; ++x) {
        if (p.bgra[(static_cast<std::size_t>(y) * p.width + x) * 4 + 1] > 128) {
            return x;
        }
    }
    return -1;
}

// Interlaced frames are deinterlaced: a moving edge stands straight on
// neighbouring rows, where the two fields of a woven frame put it 24 px
// apart. Each GIF frame shows its frame's first field, whichever field
// order the frames have, and the frames keep their count and timing.
TEST(Picture, InterlacedFramesAreDeinterlaced) {
    struct {
        const char* fixture;
        int width;
    } cases[] = {
        {"interlaced_tff.ts", 1920},
        {"interlaced_bff.ts", 1920},
        {"interlaced_tff.ts", 480},
        {"interlaced_bff.ts", 480},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fixture) + " at width " + std::to_string(c.width));
        gif_info gif;
        std::vector<gif_picture> pictures;
        if (!convert_and_decode(c.fixture, 0, -1, c.width, 25, &gif, &pictures)) {
            continue;
        }
        EXPECT_EQ(gif.frames, 10);
        EXPECT_TRUE(delays_at_fps(gif, 25));
        double scale = c.width / 1920.0;
        for (std::size_t k = 0; k < pictures.size(); ++k) {
            const gif_picture& p = pictures[k];
            double want = (224 + 48.0 * k) * scale;
            for (int y = p.height / 2 - 4; y < p.height / 2 + 4; ++y) {
                EXPECT_NEAR(left_edge(p, y), want, 2.0) << "frame " << k << " row " << y;
            }
        }
    }
}

// Mean colour contrast |R - B| over the middle third of the rows: high
// where red and blue stripes stay apart, lower where their colours smear
// into each other.
double stripe_contrast(const std::vector<uint8_t>& bgra, int width, int height) {
    double sum = 0;
    int n = 0;
    for (int y = height / 3; y < 2 * height / 3; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* px = &bgra[(static_cast<std::size_t>(y) * width + x) * 4];
            sum += std::abs(px[2] - px[0]);
            ++n;
        }
    }
    return sum / n;
}

// Pictures with non-square pixels are scaled ahead of the palette graph;
// that stage keeps the colour of every pixel, so fine red and blue stripes
// stay as distinct as in FFmpeg's own decode scaled in RGB. Scaled in the
// source's 4:2:0 format instead, their contrast drops by a quarter (132
// against 183 for the upright clip, 133 against 190 turned).
TEST(Picture, ScalingAheadOfTheGraphKeepsColourDetail) {
    struct {
        const char* fixture;
        int width, want_width, want_height;
        const char* reference;
    } cases[] = {
        {"stripes_sar.mp4", 480, 480, 270, "stripes_sar_at0s.bgra"},
        {"stripes_sar_rot90.mp4", 270, 270, 480, "stripes_sar_rot90_at0s.bgra"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        gif_info gif;
        std::vector<gif_picture> pictures;
        if (!convert_and_decode(c.fixture, 0, 100, c.width, 10, &gif, &pictures)) {
            continue;
        }
        ASSERT_EQ(gif.width, c.want_width);
        ASSERT_EQ(gif.height, c.want_height);
        std::vector<uint8_t> reference = file_bytes(fixture(c.reference));
        ASSERT_EQ(reference.size(), pictures[0].bgra.size());
        double want = stripe_contrast(reference, c.want_width, c.want_height);
        double got = stripe_contrast(pictures[0].bgra, c.want_width, c.want_height);
        EXPECT_GT(got, 0.92 * want) << "contrast " << got << " against the player's " << want;
    }
}

// The GIF keeps the picture's proportion within rounding, with at least 2
// rows and at most the 65535 a GIF can state. A request for a taller GIF
// is refused by vorlo_start or fails at once, saying why, instead of
// working for seconds and then failing.
TEST(Picture, ExtremeShapes) {
    struct {
        const char* name;
        const char* fixture;
        int width;
        int want_width, want_height; // 0 when refused
    } cases[] = {
        {"4000x16 FFV1 at 64", "wide_4000x16.mkv", 64, 64, 2},
        {"4000x16 H.264 at 64", "wide_4000x16.mp4", 64, 64, 2},
        {"4000x16 at 1920", "wide_4000x16.mkv", 1920, 1920, 8},
        {"16x4000 at 64", "tall_16x4000.mkv", 64, 64, 16000},
        {"16x4000 at 480 would be 480x120000", "tall_16x4000.mkv", 480, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::string out = dir.path() + "/out.gif";
        auto started = std::chrono::steady_clock::now();
        job j(fixture(c.fixture), out, 0, 500, c.width, 10);
        if (c.want_height == 0) {
            if (j.id() < 0) {
                EXPECT_EQ(j.id(), VORLO_START_BAD_ARGS);
                continue;
            }
            EXPECT_EQ(j.wait(), VORLO_STATE_FAILED);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            EXPECT_EQ(json::parse(vorlo_result(j.id()))["error"], "gif too tall");
            EXPECT_TRUE(list_dir(dir.path()).empty());
            continue;
        }
        ASSERT_GE(j.id(), 0);
        ASSERT_EQ(j.wait(), VORLO_STATE_DONE) << vorlo_result(j.id());
        gif_info gif = read_gif(out);
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.width, c.want_width);
        EXPECT_EQ(gif.height, c.want_height);
        EXPECT_EQ(gif.frames, 5);
    }
}

// The size rule that the start check uses is the one the graph's stages
// follow: for each shape the configured graph gives the GIF the size that
// gif_height() states, or its build fails at once when that is taller than
// a GIF can be.
TEST(Picture, GraphSizeFollowsTheSharedRule) {
    struct {
        const char* name;
        int width, height;
        AVRational aspect;
        bool transposed;
        int gif_width;
        long long want_height; // 0 when the build must fail
    } cases[] = {
        {"4000x16 at 64: the scale stage alone would give no rows", 4000, 16, {1, 1}, false, 64, 2},
        {"16x4000 at 64", 16, 4000, {1, 1}, false, 64, 16000},
        {"16x4000 at 480: 120000 rows", 16, 4000, {1, 1}, false, 480, 0},
        {"4000x16 on its side at 64", 4000, 16, {1, 1}, true, 64, 16000},
        {"16x4000 of 4:1 pixels at 480", 16, 4000, {4, 1}, false, 480, 30000},
        {"16x4000 of 1:8 pixels at 64: 128000 rows", 16, 4000, {1, 8}, false, 64, 0},
        {"720x480 of 32:27 pixels at 480", 720, 480, {32, 27}, false, 480, 270},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vorlo::picture_geometry g{c.width, c.height, AV_PIX_FMT_YUV420P, c.aspect,
                                  vorlo::picture_signal{}};
        vorlo::graph_request request;
        request.time_base = AVRational{1, 25};
        request.turn.transposed = c.transposed;
        if (c.transposed) {
            std::snprintf(request.turn.filters, sizeof request.turn.filters, "transpose=clock");
        }
        request.width = c.gif_width;
        request.fps = 10;
        long long rule = vorlo::gif_height(g, request.turn, c.gif_width);
        vorlo::palette_graph graph;
        vorlo::outcome built = graph.build(request, vorlo::palette_pass::single, g);
        if (c.want_height == 0) {
            EXPECT_GT(rule, vorlo::MAX_GIF_HEIGHT);
            EXPECT_STREQ(built.phrase, "gif too tall");
            continue;
        }
        ASSERT_TRUE(built.goes_on()) << built.phrase;
        EXPECT_EQ(graph.output_width(), c.gif_width);
        EXPECT_EQ(graph.output_height(), c.want_height);
        EXPECT_EQ(rule, c.want_height);
    }
}

// An upright, progressive, standard-range picture of square pixels gets no
// stage ahead of the fixed graph, so that its GIF stays the one FFmpeg's
// tool makes with that graph; stating its colour facts or its progressive
// field order changes nothing.
TEST(Picture, OrdinaryPicturesGetTheFixedGraphOnly) {
    vorlo::picture_signal stated;
    stated.transfer = AVCOL_TRC_BT709;
    stated.primaries = AVCOL_PRI_BT709;
    stated.matrix = AVCOL_SPC_BT709;
    stated.range = AVCOL_RANGE_MPEG;
    for (const vorlo::picture_signal& signal : {vorlo::picture_signal{}, stated}) {
        vorlo::picture_geometry g{320, 240, AV_PIX_FMT_YUV420P, AVRational{1, 1}, signal};
        char description[1024];
        ASSERT_TRUE(vorlo::describe_palette_graph(description, sizeof description, g,
                                                  vorlo::orientation{}, 160, 10,
                                                  vorlo::palette_pass::single));
        // The scaled frames then go to palettegen and, once it has given the
        // palette, to paletteuse, each on a chain of its own.
        EXPECT_STREQ(description, "fps=10,scale=160:-2:flags=lanczos,format=bgra");
    }
    char mapping[256];
    ASSERT_TRUE(vorlo::describe_palette_mapping(mapping, sizeof mapping));
    EXPECT_STREQ(mapping, "[in][palette]paletteuse=dither=bayer:bayer_scale=5:diff_mode=rectangle");
}

} // namespace
