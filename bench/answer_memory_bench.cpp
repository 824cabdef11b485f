// Peak memory of reading the update answer of the largest release a device takes (100,000 entries,
// encrypted: each file hash a 512-character signature), against the answer's size. The budget is
// 2.5 times the answer; the whole-document parse it replaced needed 3.9. Run from a release build
// (the sanitizers of a debug build inflate every allocation):
//   answer_memory_bench [entries]
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "LumorelPlugin/service/app_version.h"
#include "LumorelPlugin/service/manifest_limits.h"

namespace {

constexpr double kBudget = 2.5;

long residentKiB() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return resident * 4;
}

long peakKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : lumorel::kMaxManifestEntries;
  const std::string hash(512, 'e');
  const std::string base = "https://cdn.example.com/files/production/2.0.0/files/";
  std::string answer = R"({"version":"2.0.0","url":")" + base + R"(../bundle.zip","checksum":")" + hash +
                       R"(","session_key":"q83vEjRWeJCrze8SNFZ4kA==:Vt3b","manifest_signature":")" + hash +
                       R"(","manifest":[)";
  answer.reserve(count * 720 + answer.size());
  for (size_t i = 0; i < count; ++i) {
    const std::string name = "assets/d" + std::to_string(i % 97) + "/s" + std::to_string(i % 13) + "/component-" +
                             std::to_string(i) + "-chunk.js.br";
    if (i) answer += ',';
    answer += R"({"file_name":")" + name + R"(","file_hash":")" + hash + R"(","download_url":")" + base + name +
              R"("})";
  }
  answer += "]}";
  const long before = residentKiB();
  lumorel::AppVersion latest;
  if (!latest.applyServiceAnswer(answer) || !latest.manifest || latest.manifest->size() != count) {
    std::fprintf(stderr, "the answer was not read\n");
    return 1;
  }
  const long after = peakKiB();
  const double answerKiB = static_cast<double>(answer.size()) / 1024;
  std::printf("entries %zu, answer %.1f MiB, resident before reading %.1f MiB, peak %.1f MiB: %.2f x the answer\n",
              count, answerKiB / 1024, before / 1024.0, after / 1024.0, after / answerKiB);
#ifndef __SANITIZE_ADDRESS__
  if (after / answerKiB > kBudget) {
    std::fprintf(stderr, "over the budget of 2.5 x the answer\n");
    return 1;
  }
#endif
  (void)kBudget;
  return 0;
}
