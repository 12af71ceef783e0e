// Converts a segment through the public calls and reads the GIF back with
// its frames decoded, for tests that look at the pictures.
#ifndef VORLO_TEST_DECODED_CONVERSION_H
#define VORLO_TEST_DECODED_CONVERSION_H

#include "job_helpers.h"
#include "media_check.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

// False (with a failure recorded) when the job or the reading fails, or
// the result does not describe the file.
inline bool convert_and_decode(const char* fixture_name, int64_t start_ms, int64_t end_ms,
                               int width, int fps, gif_info* gif,
                               std::vector<gif_picture>* pictures) {
    scratch_dir dir;
    std::string out = dir.path() + "/out.gif";
    vorlo_test::job j(fixture(fixture_name), out, start_ms, end_ms, width, fps);
    if (j.id() < 0) {
        ADD_FAILURE() << "start refused: " << j.id();
        return false;
    }
    if (j.wait() != VORLO_STATE_DONE) {
        ADD_FAILURE() << vorlo_result(j.id());
        return false;
    }
    nlohmann::json r = nlohmann::json::parse(vorlo_result(j.id()));
    *gif = read_gif(out);
    if (!gif->ok) {
        ADD_FAILURE() << gif->error;
        return false;
    }
    EXPECT_EQ(r["frames"], gif->frames);
    EXPECT_EQ(r["width"], gif->width);
    EXPECT_EQ(r["height"], gif->height);
    std::string error;
    *pictures = decode_gif(out, &error);
    if (pictures->size() != static_cast<std::size_t>(gif->frames) || pictures->empty()) {
        ADD_FAILURE() << pictures->size() << " frames decoded of " << gif->frames << ": " << error;
        return false;
    }
    return true;
}

#endif
