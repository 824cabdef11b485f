#include "LumorelPlugin/bundle/archive_extraction.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "LumorelPlugin/bundle/bundle_id.h"
#include "LumorelPlugin/bundle/custom_error.h"
#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/thread_annotations.h"

namespace lumorel {

namespace {

constexpr std::string_view kAlphanumeric = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Link targets are paths; anything longer than the system's path limit is not one.
constexpr std::size_t kMaximumLinkTarget = 4096;

uint64_t saturatingSum(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// The disk cannot hold what is still to be written. Reported (logged, counted) only if it is the
// failure the extraction ends with, like the failure of any entry.
struct SpaceRunOut {
  int64_t available;
  uint64_t required;
};

}  // namespace

std::string drawSecureAlphanumeric(std::size_t length) {
  // 62 letters and digits: bytes of 248 or more are dropped so that every character is equally likely.
  constexpr unsigned kLimit = 256 - 256 % kAlphanumeric.size();
  std::string result;
  uint8_t bytes[32];
  while (result.size() < length) {
    if (!crypto::randomBytes(bytes, sizeof bytes)) throw std::runtime_error("The secure random generator failed");
    for (uint8_t byte : bytes) {
      if (byte >= kLimit) continue;
      result += kAlphanumeric[byte % kAlphanumeric.size()];
      if (result.size() == length) break;
    }
  }
  return result;
}

// One extraction: the archive, its folders and its own last percentage.
//
// Entries are unpacked as if one after the other in archive order. An archive of many plain files
// and folders (what a web build is) is written by several threads, but with the same outcome: the
// same files, the same progress sequence, and on failure the error of the first failing entry in
// archive order, with the statistics actions and log lines of that entry only.
class ArchiveExtraction::Run {
 public:
  // `fresh`: the extraction folder was empty when made, so only what this run made can be in it.
  Run(const ArchiveExtraction& owner, std::string id, fs::path temp, bool notify, bool fresh, ZipEntryCheck check)
      : owner_(owner),
        check_(check),
        env_(owner.env_),
        files_(owner.env_.files()),
        id_(std::move(id)),
        temp_(std::move(temp)),
        tempText_(standardisedPath(temp_)),
        resolver_(temp_),
        limits_(owner.limits_),
        notify_(notify),
        fresh_(fresh),
        nextCheck_(std::max<uint64_t>(limits_.freeSpaceCheckInterval, 1)) {}

  void unpack(ZipArchive& zip, const fs::path& archive) {
    const std::size_t count = zip.entryCount();
    if (count > limits_.maximumEntries) {
      env_.error("Unzip failed: the archive has too many entries");
      env_.debug("Entries: " + std::to_string(count) +
                 ", Maximum: " + std::to_string(limits_.maximumEntries));
      throw CustomError(CustomError::Kind::cannotUnzip);
    }
    const std::size_t helpers = fresh_ && count >= kParallelThreshold ? helperCount() : 0;
    // The plan outlives the helpers that work from it. They open their own copies of the archive
    // while this thread lists and surveys it.
    Plan plan;
    std::optional<Helpers> crew;
    if (helpers > 0) crew.emplace(*env_.platform().dispatcher, owner_.reader_, archive, check_, helpers);
    list(zip, count, plan);
    refuseBeyondLimits(plan);
    if (!crew || !survey(plan)) {
      if (crew) crew->release(nullptr);
      unpackInOrder(zip, plan);
      return;
    }
    crew->release([this, &plan](ZipArchive& own) { work(own, plan, false); });
    try {
      work(zip, plan, true);
    } catch (...) {
      // The progress call-back threw: the helpers stop at their next entry.
      plan.failedAt = 0;
      throw;
    }
    crew->join();
    catchUpProgress(plan);
    finish(plan);
  }

 private:
  // Fewer entries than this are not worth a second thread.
  static constexpr std::size_t kParallelThreshold = 32;
  // Entries are handed out in runs of this many, so that a thread mostly stays in one folder.
  static constexpr std::size_t kClaim = 8;
  static constexpr std::size_t kNone = SIZE_MAX;

  // One less than the processors, up to three helpers: the calling thread works too, and beyond four
  // writers the disk, not the inflating, sets the pace.
  std::size_t helperCount() const {
    const Dispatcher* dispatcher = env_.platform().dispatcher;
    if (dispatcher == nullptr) return 0;
    const int processors = dispatcher->processorCount();
    return processors <= 1 ? 0 : static_cast<std::size_t>(std::min(processors, 4) - 1);
  }

  // Helpers on an operation queue of the dispatcher. Each opens its own copy of the archive at once,
  // while the calling thread lists and surveys it, then takes the work, or parks its copy when the
  // work is not released yet; release() hands the parked copies to operations of their own. No
  // operation waits for another or for the calling thread, so a helper never holds a thread of the
  // pool idle, and the work never depends on how many helpers run (or whether any does).
  class Helpers {
   public:
    using Work = std::function<void(ZipArchive&)>;

    Helpers(Dispatcher& dispatcher, const ZipReader& reader, const fs::path& archive, ZipEntryCheck check,
            std::size_t count)
        : queue_(dispatcher.makeOperationQueue("archive extraction", static_cast<int>(count), QoS::UserInitiated)),
          shared_(std::make_shared<Shared>()) {
      for (std::size_t i = 0; i < count; ++i) {
        queue_->addOperation([shared = shared_, &reader, archive, check] {
          std::unique_ptr<ZipArchive> own;
          try {
            own = reader.open(archive, check);
          } catch (...) {
            return;  // this helper sits out; the calling thread and the others do its share
          }
          Work work;
          {
            MutexLock lock(shared->mutex);
            if (!shared->released) {
              shared->parked.push_back(std::move(own));
              return;
            }
            work = shared->work;
          }
          if (work) work(*own);
        });
      }
    }
    ~Helpers() {
      release(nullptr);
      join();
    }
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;

    // Null: there is no work for the helpers; the ones not started yet are dropped.
    void release(Work work) {
      std::vector<std::unique_ptr<ZipArchive>> parked;
      {
        MutexLock lock(shared_->mutex);
        if (shared_->released) return;
        shared_->released = true;
        shared_->work = work;
        parked.swap(shared_->parked);
      }
      if (!work) {
        queue_->cancelAll();
        return;
      }
      for (std::unique_ptr<ZipArchive>& own : parked) {
        queue_->addOperation([work, own = std::shared_ptr<ZipArchive>(std::move(own))] { work(*own); });
      }
    }
    // Returns once no helper works any more; the work must stay valid until then.
    void join() { queue_->waitUntilAllFinished(); }

   private:
    struct Shared {
      Mutex mutex;
      bool released LUMOREL_GUARDED_BY(mutex) = false;
      Work work LUMOREL_GUARDED_BY(mutex);
      std::vector<std::unique_ptr<ZipArchive>> parked LUMOREL_GUARDED_BY(mutex);
    };

    OperationQueuePtr queue_;
    std::shared_ptr<Shared> shared_;
  };

  // The archive's listing, what the survey learned of it, and the shared state of unpacking it.
  struct Plan {
    std::size_t count = 0;
    std::vector<ZipEntry> entries;
    // Entries before `readable` were listed; the one at `readable` (if any) could not be read.
    std::size_t readable = 0;
    std::exception_ptr unreadable;
    // Entries before `limit` are unpacked; the entry at `limit` (if any) fails with `deferred`, or,
    // when that is empty, with the refusal of its name.
    std::size_t limit = 0;
    std::exception_ptr deferred;
    std::vector<std::string> destinations;  // standardised
    std::unique_ptr<std::atomic<bool>[]> done;
    std::atomic<std::size_t> nextClaim{0};
    Mutex mutex;
    std::atomic<std::size_t> failedAt{kNone};
    std::exception_ptr failure LUMOREL_GUARDED_BY(mutex);
    std::unordered_set<std::string> folders LUMOREL_GUARDED_BY(mutex);  // known to exist
    std::size_t reported = 0;                 // entries whose progress was sent: all before it are done
  };

  // Reads every entry's name, kind and declared size, up to the first that cannot be read.
  static void list(ZipArchive& zip, std::size_t count, Plan& plan) {
    plan.count = count;
    plan.entries.reserve(count);
    for (std::size_t j = 0; j < count; ++j) {
      try {
        plan.entries.push_back(zip.entry(j));
      } catch (...) {
        plan.unreadable = std::current_exception();
        break;
      }
    }
    plan.readable = plan.entries.size();
  }

  // Before anything is written: what the entries declare (the reader stops any entry at its
  // declared size) must stay within the maximum and fit on the disk.
  void refuseBeyondLimits(const Plan& plan) {
    uint64_t declared = 0;
    for (const ZipEntry& entry : plan.entries) declared = saturatingSum(declared, entry.uncompressedSize);
    if (declared > limits_.maximumUnpackedBytes) {
      env_.error("Unzip failed: the archive unpacks to more than the maximum size");
      env_.debug("Size: " + std::to_string(declared) +
                 ", Maximum: " + std::to_string(limits_.maximumUnpackedBytes));
      throw CustomError(CustomError::Kind::cannotUnzip);
    }
    declared_ = declared;
    checkFreeSpace(0);
  }

  // Throws SpaceRunOut when the disk cannot hold what is still to be written and the reserve. An
  // unknown free space lets the extraction go on, as the download's own check does.
  void checkFreeSpace(uint64_t written) const {
    const StatusOr<int64_t> available = files_.freeSpace(temp_);
    if (!available.ok()) return;
    const uint64_t required =
        saturatingSum(declared_ > written ? declared_ - written : 0, limits_.freeSpaceReserve);
    if (*available < 0 || static_cast<uint64_t>(*available) < required)
      throw SpaceRunOut{*available, required};
  }

  // Counts bytes written by any thread; every freeSpaceCheckInterval bytes one of them reads the
  // free space again. False (with *runOut set) when it has run out.
  bool account(std::size_t size, std::optional<SpaceRunOut>* runOut) {
    const uint64_t total = written_.fetch_add(size, std::memory_order_relaxed) + size;
    uint64_t next = nextCheck_.load(std::memory_order_relaxed);
    if (total < next) return true;
    if (!nextCheck_.compare_exchange_strong(
            next, saturatingSum(total, std::max<uint64_t>(limits_.freeSpaceCheckInterval, 1)))) {
      return true;
    }
    try {
      checkFreeSpace(total);
    } catch (const SpaceRunOut& shortage) {
      *runOut = shortage;
      return false;
    }
    return true;
  }

  // Works out where each listed entry goes, without acting on any. True when the archive can be
  // unpacked in parallel: it holds no link and no two entries could meet on disk (a name used
  // twice, a file where a folder is needed); those cases depend on their order and are unpacked in
  // order.
  bool survey(Plan& plan) {
    plan.limit = plan.readable;
    plan.deferred = plan.unreadable;
    plan.destinations.reserve(plan.readable);
    for (std::size_t j = 0; j < plan.readable; ++j) {
      const ZipEntry& entry = plan.entries[j];
      if (entry.kind == ZipEntryKind::SymbolicLink) return false;
      std::string destination;
      try {
        destination = resolver_.resolveText(entry.path);
      } catch (const SecurePathRefusal&) {
        plan.limit = j;
        plan.deferred = nullptr;
        break;
      }
      if (destination == tempText_ && entry.kind != ZipEntryKind::Directory) {
        plan.limit = j;
        plan.deferred = nullptr;
        break;
      }
      plan.destinations.push_back(std::move(destination));
    }
    std::unordered_set<std::string_view> folders;
    std::unordered_set<std::string_view> fileNames;
    for (std::size_t j = 0; j < plan.limit; ++j) {
      std::string_view text = plan.destinations[j];
      if (plan.entries[j].kind == ZipEntryKind::File) {
        if (!fileNames.insert(text).second) return false;
        text = parentOf(text);
      }
      addWithParents(folders, text, [](std::string_view) {});
    }
    for (std::string_view name : fileNames) {
      if (folders.count(name) != 0) return false;
    }
    plan.done = std::make_unique<std::atomic<bool>[]>(plan.count);
    return true;
  }

  static std::string_view parentOf(std::string_view text) {
    const std::size_t slash = text.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : text.substr(0, slash);
  }

  // Adds `folder` and the folders above it, up to the extraction folder, to `known`, calling `added`
  // for each; stops at the first one already known, whose own parents were added with it.
  template <typename Set, typename Added>
  void addWithParents(Set& known, std::string_view folder, Added added) const {
    while (folder.size() > tempText_.size() && known.emplace(folder).second) {
      added(folder);
      folder = parentOf(folder);
    }
  }

  // Takes runs of entries until none are left or an earlier entry has failed. Only the calling
  // thread sends progress, so the call-back is called on the thread it always was.
  void work(ZipArchive& zip, Plan& plan, bool caller) {
    for (;;) {
      const std::size_t first = plan.nextClaim.fetch_add(kClaim);
      if (first >= plan.limit) return;
      const std::size_t end = std::min(first + kClaim, plan.limit);
      for (std::size_t j = first; j < end; ++j) {
        if (j > plan.failedAt.load()) return;
        try {
          if (plan.entries[j].kind == ZipEntryKind::Directory) {
            ensureFolder(plan, plan.destinations[j]);
          } else {
            ensureFolder(plan, parentOf(plan.destinations[j]));
            writeContent(zip, j, plan.destinations[j]);
          }
          plan.done[j] = true;
        } catch (...) {
          MutexLock lock(plan.mutex);
          if (j < plan.failedAt.load()) {
            plan.failedAt = j;
            plan.failure = std::current_exception();
          }
        }
        if (caller) catchUpProgress(plan);
      }
    }
  }

  // Two threads may make the same folder at once; making an existing folder succeeds.
  void ensureFolder(Plan& plan, std::string_view folder) {
    if (folder.size() <= tempText_.size()) return;
    {
      MutexLock lock(plan.mutex);
      if (plan.folders.count(std::string(folder)) != 0) return;
    }
    if (Status done = files_.createDirectories(fs::path(folder)); !done.ok()) throw std::runtime_error(done.message());
    MutexLock lock(plan.mutex);
    addWithParents(plan.folders, folder, [](std::string_view) {});
  }

  // Sends the progress of every entry done with all entries before it done too: the sequence an
  // extraction in archive order sends, whatever order the threads finish in.
  void catchUpProgress(Plan& plan) {
    while (plan.reported < plan.limit && plan.done[plan.reported]) {
      ++plan.reported;
      if (notify_) report(progressPercent(plan.reported, plan.count));
    }
  }

  // After every unpacking thread has ended; the lock only keeps the analysis honest.
  void finish(Plan& plan) {
    std::exception_ptr failure;
    {
      MutexLock lock(plan.mutex);
      failure = plan.failure;
    }
    if (failure) std::rethrow_exception(failure);
    if (plan.limit == plan.count) return;
    if (plan.deferred) std::rethrow_exception(plan.deferred);
    resolve(plan.entries[plan.limit]);  // refuses it, with its statistics action
    throw std::logic_error("an entry the survey refused was accepted");
  }

  void unpackInOrder(ZipArchive& zip, const Plan& plan) {
    const std::size_t count = plan.count;
    for (std::size_t j = 1; j <= plan.readable; ++j) {
      const ZipEntry& entry = plan.entries[j - 1];
      const fs::path destination = resolve(entry);
      switch (entry.kind) {
        case ZipEntryKind::Directory: makeFolder(destination); break;
        case ZipEntryKind::File: writeFile(zip, j - 1, destination); break;
        case ZipEntryKind::SymbolicLink: writeLink(zip, j - 1, destination); break;
      }
      if (notify_ && count > 0) report(progressPercent(j, count));
    }
    if (plan.unreadable) std::rethrow_exception(plan.unreadable);
  }

  void report(int percent) {
    if (percent == lastPercent_) return;
    lastPercent_ = percent;
    owner_.progress_(id_, percent);
  }

  fs::path resolve(const ZipEntry& entry) {
    fs::path destination;
    try {
      destination = resolver_.resolve(entry.path);
    } catch (const SecurePathRefusal& refusal) {
      if (refusal.reason() == SecurePathError::windowsPath) {
        env_.error("Unzip failed: Windows path not supported");
        env_.debug("Invalid path: " + entry.path);
        env_.sendStats("windows_path_fail", std::nullopt);
      } else {
        env_.sendStats("canonical_path_fail", std::nullopt);
      }
      throw CustomError(CustomError::Kind::cannotUnzip);
    }
    // A name such as "sub/.." is the extraction folder itself: writing a file or link there would
    // first remove everything unpacked so far.
    const bool isFolderItself = standardisedPath(destination) == tempText_;
    // Links made earlier in this archive stay inside their own folder, but writing *through* one
    // would follow it; a link to "." beside a link to "that/.." already reaches the folder above.
    if ((isFolderItself && entry.kind != ZipEntryKind::Directory) ||
        (linksMade_ && passesThroughLink(destination, entry.kind == ZipEntryKind::Directory))) {
      env_.sendStats("canonical_path_fail", std::nullopt);
      throw CustomError(CustomError::Kind::cannotUnzip);
    }
    return destination;
  }

  bool passesThroughLink(const fs::path& destination, bool includeDestination) const {
    fs::path current(standardisedPath(destination));
    if (!includeDestination) current = current.parent_path();
    while (current.string().size() > tempText_.size()) {
      if (files_.isSymbolicLink(current)) return true;
      current = current.parent_path();
    }
    return false;
  }

  // Unpacking thousands of files spends much of its time asking the disk about paths; what this
  // run made itself it remembers instead.
  void makeFolder(const fs::path& folder) {
    if (Status done = files_.createDirectories(folder); !done.ok()) throw std::runtime_error(done.message());
    rememberFolder(standardisedPath(folder));
  }

  void rememberFolder(std::string_view folder) {
    addWithParents(folders_, folder, [this](std::string_view added) { made_.emplace(added); });
  }

  void makeParent(const fs::path& destination) {
    const fs::path parent = fs::path(standardisedPath(destination)).parent_path();
    if (folders_.count(parent.string()) != 0) return;
    if (!files_.isDirectory(parent)) {
      makeFolder(parent);
    } else {
      rememberFolder(parent.string());
    }
  }

  void removeExisting(const fs::path& destination) {
    const std::string key = standardisedPath(destination);
    if (fresh_ && made_.count(key) == 0) return;
    if (!files_.exists(destination) && !files_.isSymbolicLink(destination)) return;
    if (Status done = files_.removeAll(destination); !done.ok()) throw std::runtime_error(done.message());
    // The removed path may have been a folder holding others.
    folders_.clear();
  }

  void writeFile(ZipArchive& zip, std::size_t index, const fs::path& destination) {
    makeParent(destination);
    removeExisting(destination);
    writeContent(zip, index, destination);
    made_.insert(standardisedPath(destination));
  }

  // Safe on several threads at once, for different files.
  void writeContent(ZipArchive& zip, std::size_t index, const fs::path& destination) {
    auto created = files_.createForWriting(destination);
    if (!created) throw CustomError(CustomError::Kind::cannotUnzip);
    FileWriter& writer = **created;
    Status written = Status::success();
    std::optional<SpaceRunOut> runOut;
    zip.read(index, [&](const char* data, std::size_t size) {
      written = writer.write(data, size);
      return written.ok() && account(size, &runOut);
    });
    if (runOut) throw *runOut;
    if (written.ok()) written = writer.close();
    if (!written.ok()) throw std::runtime_error(written.message());
  }

  void writeLink(ZipArchive& zip, std::size_t index, const fs::path& destination) {
    std::string target;
    zip.read(index, [&](const char* data, std::size_t size) {
      target.append(data, size);
      return target.size() <= kMaximumLinkTarget;
    });
    if (target.size() > kMaximumLinkTarget || !isValidUtf8(target)) throw CustomError(CustomError::Kind::cannotUnzip);
    makeParent(destination);
    const fs::path folder = fs::path(standardisedPath(destination)).parent_path();
    if (!linkTargetStaysInsideOnDisk(target, folder, temp_))
      throw CustomError(CustomError::Kind::cannotUnzip);
    removeExisting(destination);
    if (Status made = files_.createSymbolicLink(target, fs::path(standardisedPath(destination))); !made.ok())
      throw std::runtime_error(made.message());
    made_.insert(standardisedPath(destination));
    linksMade_ = true;
  }

  const ArchiveExtraction& owner_;
  ZipEntryCheck check_;
  const EngineEnvironment& env_;
  FileSystem& files_;
  std::string id_;
  fs::path temp_;
  std::string tempText_;
  EntryPathResolver resolver_;
  const ExtractionLimits& limits_;
  bool notify_;
  bool fresh_;
  uint64_t declared_ = 0;  // the sum of the listed entries' sizes
  std::atomic<uint64_t> written_{0};
  std::atomic<uint64_t> nextCheck_;
  int lastPercent_ = 0;
  bool linksMade_ = false;
  // Folders known to exist, and every path made so far (files, links, folders).
  std::unordered_set<std::string> folders_;
  std::unordered_set<std::string> made_;
};

ArchiveExtraction::ArchiveExtraction(const EngineEnvironment& env, const ZipReader& reader, fs::path library,
                                     Progress progress, DrawName drawName, ExtractionLimits limits)
    : env_(env), reader_(reader), library_(std::move(library)), progress_(std::move(progress)),
      drawName_(drawName ? std::move(drawName) : DrawName([] { return drawSecureAlphanumeric(10); })),
      limits_(limits) {}

int ArchiveExtraction::progressPercent(std::size_t j, std::size_t count) {
  if (count == 0) return 75;
  const std::size_t share = j * 100 / count;
  return 75 + static_cast<int>(share * 6 / 100);
}

void ArchiveExtraction::extract(const fs::path& archive, const std::string& id, const fs::path& root, bool notify,
                                ZipEntryCheck check) const {
  // The id becomes a folder name under the bundle root; only a downloaded bundle's id may.
  if (!isDownloadedBundleId(id)) throw CustomError(CustomError::Kind::cannotUnzip);
  FileSystem& files = env_.files();

  if (!files.isDirectory(root)) createFolder(root);
  const fs::path final = root / id;
  const fs::path temp = library_ / (std::string(kTempPrefix) + drawName_());

  progress_(id, 75);

  std::unique_ptr<ZipArchive> zip;
  try {
    zip = reader_.open(archive, check);
  } catch (const ZipError&) {
    env_.sendStats("unzip_fail", std::nullopt);
    throw CustomError(CustomError::Kind::cannotUnzip);
  }

  const bool fresh = !files.exists(temp) && !files.isSymbolicLink(temp);
  if (Status made = files.createDirectories(temp); !made.ok()) throw std::runtime_error(made.message());

  Run run(*this, id, temp, notify, fresh, check);
  try {
    run.unpack(*zip, archive);
  } catch (const SpaceRunOut& shortage) {
    env_.error("Insufficient disk space. Available: " + std::to_string(shortage.available) +
               ", Required: " + std::to_string(shortage.required));
    env_.sendStats("insufficient_disk_space", std::nullopt);
    env_.sendStats("unzip_fail", std::nullopt);
    (void)files.removeAll(temp);
    throw CustomError(CustomError::Kind::insufficientDiskSpace);
  } catch (...) {
    env_.sendStats("unzip_fail", std::nullopt);
    (void)files.removeAll(temp);
    throw;
  }
  zip.reset();

  bool movedInnerFolder = false;
  try {
    movedInnerFolder = flatteningMove(temp, final);
  } catch (...) {
    // Nothing reached the bundle root; the unpacked copy would only wait for the next start's clean-up.
    (void)files.removeAll(temp);
    throw;
  }
  if (movedInnerFolder) removeFolder(temp);

  if (files.exists(archive)) {
    if (Status removed = files.removeAll(archive); !removed.ok()) {
      env_.error("Could not delete source zip");
      env_.debug("Path: " + archive.string() + ", Error: " + removed.message());
    }
  }
}

bool ArchiveExtraction::flatteningMove(const fs::path& temp, const fs::path& final) const {
  FileSystem& files = env_.files();
  fs::path source = temp;
  bool inner = false;
  bool moved = false;
  if (auto entries = files.list(temp)) {
    if (entries->size() == 1 && (*entries)[0].isDirectory && !files.isSymbolicLink(temp / (*entries)[0].name) &&
        !files.exists(temp / "index.html")) {
      source = temp / (*entries)[0].name;
      inner = true;
    }
    moved = files.rename(source, final).ok();
  }
  if (!moved) {
    env_.error("File not moved");
    env_.debug("Source: " + source.string() + ", Dest: " + final.string());
    throw CustomError(CustomError::Kind::cannotUnflat);
  }
  return inner;
}

void ArchiveExtraction::createFolder(const fs::path& folder) const {
  if (!env_.files().createDirectories(folder).ok()) {
    env_.error("Cannot create directory");
    env_.debug("Directory path: " + folder.string());
    throw CustomError(CustomError::Kind::cannotCreateDirectory);
  }
}

void ArchiveExtraction::removeFolder(const fs::path& folder) const {
  if (!env_.files().removeAll(folder).ok()) {
    env_.error("File not removed");
    env_.debug("Path: " + folder.string());
    throw CustomError(CustomError::Kind::cannotDeleteDirectory);
  }
}

}  // namespace lumorel
