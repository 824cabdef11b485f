// Anchors the test-support library so it exists even before any fake is added; the source and
// binary folders it exports let tests find fixtures and the built tools.
namespace lumorel::test {
const char* sourceDir() { return LUMOREL_SOURCE_DIR; }
const char* binaryDir() { return LUMOREL_BINARY_DIR; }
}  // namespace lumorel::test
