#include "counter/data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

namespace wickerbell {

namespace {

// Records read per block during the scan: one pass in file order, few system calls.
constexpr std::size_t kScanBlockRecords = 1024;

struct Failure {
    const char* step = nullptr;  // nullptr: no failure
    int error = 0;
};

Failure Fail(const char* step) {
    return {step, errno};
}

std::string Describe(const std::string& path, const Failure& failure) {
    return path + ": " + failure.step + ": " + std::strerror(failure.error);
}

std::string FolderOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Opens the file, creating it when missing; `created` tells which happened so the new file
// and its folder entry can be made durable.
int OpenOrCreate(const std::string& path, bool& created) {
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0 || errno != ENOENT) {
            created = false;
            return fd;
        }
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0 || errno != EEXIST) {
            created = fd >= 0;
            return fd;
        }
        // Another run created it between the two calls: open the one it made.
    }
}

// Open-file-description locks belong to this descriptor, not the process; the classic
// process lock is the fallback on kernels without them. Both are honoured over NFS.
int LockWholeFile(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int command = F_OFD_SETLKW;
    for (;;) {
        if (::fcntl(fd, command, &lock) == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EINVAL && command == F_OFD_SETLKW) {
            command = F_SETLKW;
            continue;
        }
        return -1;
    }
}

// Reads up to `size` bytes at `offset`; returns the count read, or -1.
ssize_t ReadAt(int fd, char* buffer, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got =
            ::pread(fd, buffer + done, size - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(done);
}

bool WriteAt(int fd, const char* bytes, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t wrote =
            ::pwrite(fd, bytes + done, size - done, offset + static_cast<off_t>(done));
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            if (wrote == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

struct ScanResult {
    Failure failure;
    bool found = false;
    off_t offset = 0;  // of the match
    RecordBytes bytes{};
};

// One pass over the first `wholeRecords` records, in file order, for the first stored name
// equal to `key`.
ScanResult FindRecord(int fd, std::uint64_t wholeRecords, const std::string& key) {
    ScanResult result;
    std::vector<char> block(kScanBlockRecords * kRecordSize);
    std::uint64_t index = 0;
    while (index < wholeRecords) {
        const std::uint64_t want = std::min<std::uint64_t>(kScanBlockRecords, wholeRecords - index);
        const off_t blockOffset = static_cast<off_t>(index * kRecordSize);
        const ssize_t got = ReadAt(fd, block.data(), want * kRecordSize, blockOffset);
        if (got < 0) {
            result.failure = Fail("read");
            return result;
        }
        const std::size_t records = static_cast<std::size_t>(got) / kRecordSize;
        for (std::size_t i = 0; i < records; ++i) {
            const char* record = block.data() + i * kRecordSize;
            if (std::memcmp(record, key.data(), kNameSize) != 0) continue;
            result.found = true;
            result.offset = blockOffset + static_cast<off_t>(i * kRecordSize);
            std::memcpy(result.bytes.data(), record, kRecordSize);
            return result;
        }
        if (records < want) break;  // the file shrank under us; what is there has been seen
        index += want;
    }
    return result;
}

// Applies the run's rules to a found record; returns whether it must be written back.
bool ApplyRules(CounterRecord& record, const CounterRequest& request) {
    if (request.reset) {
        record.Hits = 0;
        record.Since = std::string(request.today);
    }
    if (request.count && record.Hits < INT32_MAX) ++record.Hits;
    return request.reset || request.count;
}

// Writes a changed record in place; on failure puts the old bytes back so no record is torn.
Failure Rewrite(int fd, off_t offset, const RecordBytes& oldBytes, const RecordBytes& newBytes) {
    if (WriteAt(fd, newBytes.data(), kRecordSize, offset)) return {};
    const Failure failure = Fail("write");
    WriteAt(fd, oldBytes.data(), kRecordSize, offset);
    return failure;
}

// Appends a record at `offset`; on failure cuts the file back so no partial record is left.
Failure Append(int fd, off_t offset, const RecordBytes& bytes) {
    if (WriteAt(fd, bytes.data(), kRecordSize, offset)) return {};
    const Failure failure = Fail("write");
    while (::ftruncate(fd, offset) != 0 && errno == EINTR) {
    }
    return failure;
}

// A new file must survive a crash together with its name in the folder.
Failure SyncNewFile(int fd, const std::string& path) {
    if (::fsync(fd) != 0) return Fail("fsync");
    const int folder = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return Fail("open folder");
    const int synced = ::fsync(folder);
    const Failure failure = synced == 0 ? Failure{} : Fail("fsync folder");
    ::close(folder);
    return failure;
}

Failure UpdateLockedFile(int fd, const CounterRequest& request, CounterUpdate& update) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Fail("stat");
    const auto length = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t wholeRecords = length / kRecordSize;
    if (length % kRecordSize != 0) {
        update.warning = "length " + std::to_string(length) + " is not a multiple of " +
                         std::to_string(kRecordSize) + "; the last " +
                         std::to_string(length % kRecordSize) + " bytes are not a record";
    }

    const std::string key = RecordKey(request.name);
    const ScanResult scan = FindRecord(fd, wholeRecords, key);
    if (scan.failure.step != nullptr) return scan.failure;

    if (scan.found) {
        update.record = DecodeRecord(scan.bytes.data());
        if (!ApplyRules(update.record, request)) return {};
        return Rewrite(fd, scan.offset, scan.bytes, EncodeRecord(update.record));
    }
    update.record = CounterRecord{key, request.count ? 1 : 0, std::string(request.today)};
    return Append(fd, static_cast<off_t>(wholeRecords * kRecordSize), EncodeRecord(update.record));
}

}  // namespace

std::string RecordKey(std::string_view name) {
    std::string key(name.substr(0, kNameSize));
    key.resize(kNameSize, ' ');
    return key;
}

RecordBytes EncodeRecord(const CounterRecord& record) {
    RecordBytes bytes;
    bytes.fill(' ');
    std::memcpy(bytes.data(), record.Name.data(), std::min(record.Name.size(), kNameSize));
    const auto hits = static_cast<std::uint32_t>(record.Hits);
    for (std::size_t i = 0; i < 4; ++i) {
        bytes[kHitsOffset + i] = static_cast<char>((hits >> (8 * i)) & 0xFF);
    }
    std::memcpy(bytes.data() + kSinceOffset, record.Since.data(),
                std::min(record.Since.size(), kSinceSize));
    return bytes;
}

CounterRecord DecodeRecord(const char* bytes) {
    std::uint32_t hits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        hits |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[kHitsOffset + i]))
                << (8 * i);
    }
    return CounterRecord{std::string(bytes, kNameSize), static_cast<std::int32_t>(hits),
                         std::string(bytes + kSinceOffset, kSinceSize)};
}

CounterUpdate UpdateCounter(const std::string& path, const CounterRequest& request) {
    CounterUpdate update;
    bool created = false;
    const int fd = OpenOrCreate(path, created);
    if (fd < 0) {
        update.failure = Describe(path, Fail("open"));
        return update;
    }
    Failure failure = LockWholeFile(fd) == 0 ? Failure{} : Fail("lock");
    if (failure.step == nullptr) failure = UpdateLockedFile(fd, request, update);
    if (failure.step == nullptr && created) failure = SyncNewFile(fd, path);
    // close() also drops the lock; it is not retried after EINTR, as the descriptor is gone.
    ::close(fd);
    if (failure.step != nullptr) {
        update.failure = Describe(path, failure);
        return update;
    }
    update.ok = true;
    return update;
}

}  // namespace wickerbell
