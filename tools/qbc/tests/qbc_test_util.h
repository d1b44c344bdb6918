// qbc_test_util.h - QB source to bytes for the tests of the compiler and of the QB machine.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qbc_lib.h"

// The file image of src (file key 0 unless given); a compile or build error fails the test.
inline std::vector<uint8_t> qbc_test_image(const std::string& src, uint32_t file_key = 0) {
    qbc_unit u;
    qbc_error e;
    EXPECT_EQ(qbc_compile("t.qbs", src, &u, &e), 0) << qbc_error_text(e) << "\n" << src;
    std::vector<uint8_t> img;
    std::string err;
    EXPECT_EQ(qbc_image_build(u, file_key, &img, &err), 0) << err;
    return img;
}

// The compiled body of script name (NULL: the unit's first), likewise.
inline std::vector<uint8_t> qbc_test_body(const std::string& src, const char* name = nullptr) {
    qbc_unit u;
    qbc_error e;
    EXPECT_EQ(qbc_compile("t.qbs", src, &u, &e), 0) << qbc_error_text(e);
    std::vector<uint8_t> body;
    std::string err;
    EXPECT_EQ(qbc_script_body(u, name, &body, &err), 0) << err;
    return body;
}
