// A LevelDB file system for tests whose disk fills up on command.
#ifndef ZEK_TESTS_STORE_FULLDISK_H
#define ZEK_TESTS_STORE_FULLDISK_H

#include <leveldb/env.h>

#include <atomic>
#include <string>

namespace zektest {

// The file system of a disk that fills up: while full, a write to a log
// file puts half its bytes down and fails, as write(2) does with ENOSPC.
// It counts the flushes of the log files too: a small batch is one record
// of the log, written out with one flush.
class FullDiskEnv : public leveldb::EnvWrapper {
public:
    FullDiskEnv() : EnvWrapper(leveldb::Env::Default()) {}
    std::atomic<bool> full{false};
    std::atomic<int> flushes{0};

    leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** result) override
    {
        leveldb::Status s = target()->NewWritableFile(name, result);
        if (s.ok() && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            *result = new File(*result, &full, &flushes);
        return s;
    }

private:
    class File : public leveldb::WritableFile {
    public:
        File(leveldb::WritableFile* base, std::atomic<bool>* full, std::atomic<int>* flushes)
            : base_(base), full_(full), flushes_(flushes)
        {
        }
        ~File() override { delete base_; }
        leveldb::Status Append(const leveldb::Slice& data) override
        {
            if (!*full_)
                return base_->Append(data);
            base_->Append(leveldb::Slice(data.data(), data.size() / 2));
            base_->Flush();
            return leveldb::Status::IOError("write", "No space left on device");
        }
        leveldb::Status Close() override { return base_->Close(); }
        leveldb::Status Flush() override
        {
            (*flushes_)++;
            return *full_ ? leveldb::Status::IOError("flush", "full") : base_->Flush();
        }
        leveldb::Status Sync() override { return base_->Sync(); }

    private:
        leveldb::WritableFile* base_;
        std::atomic<bool>* full_;
        std::atomic<int>* flushes_;
    };
};

}  // namespace zektest

#endif
