#include "model/KeychainModule.h"
#include "model/Modules.h"
#include "model/OcrModule.h"

#include <gtest/gtest.h>

namespace {

// Both modules through the one loader; a file, entry or version that does
// not match gives no table rather than a wrong one.
TEST(Modules, TheLoaderFindsEachModuleAndRefusesAMismatch) {
    ASSERT_NE(ocr::module(), nullptr);
    ASSERT_NE(keychain::module(), nullptr);
    EXPECT_EQ(modules::table<ocr::ModuleTable>("libtandril-ocr.so", "tandril_ocr_module", ocr::moduleVersion), ocr::module());
    EXPECT_EQ(modules::table<keychain::ModuleTable>("libtandril-keychain.so", "tandril_keychain_module", keychain::moduleVersion),
              keychain::module());

    struct Case {
        const char* name;
        const char* file;
        const char* entry;
        int version;
    };
    const Case cases[] = {
        {"no such file", "libtandril-none.so", "tandril_ocr_module", ocr::moduleVersion},
        {"the other module's entry", "libtandril-keychain.so", "tandril_ocr_module", ocr::moduleVersion},
        {"another version", "libtandril-ocr.so", "tandril_ocr_module", ocr::moduleVersion + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(modules::table<ocr::ModuleTable>(c.file, c.entry, c.version), nullptr);
    }
}

}  // namespace
