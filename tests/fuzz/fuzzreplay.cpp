// Stand-in for libFuzzer's driver where it is not available: feeds every file named on the
// command line (or found in a folder named there) to LLVMFuzzerTestOneInput once.

#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

// Replays saved inputs through the linked fuzz target. Arguments that are not folders go straight
// to runFile, and folders are listed one level deep with their entries passed on the same way. A
// failed check in a target aborts the process, so the exit code covers paths that could not be
// read and runs without inputs.
extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size);

namespace {

bool runFile(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return false;
    }
    std::vector<unsigned char> bytes;
    unsigned char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + n);
    std::fclose(f);
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int files = 0;
    bool ok = true;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        struct stat info;
        if (stat(arg.c_str(), &info) != 0) {
            std::fprintf(stderr, "no such input %s\n", arg.c_str());
            ok = false;
            continue;
        }
        if (!S_ISDIR(info.st_mode)) {
            // The call stands before ok, so an earlier failure does not short-circuit it and later
            // files still run.
            ok = runFile(arg) && ok;
            ++files;
            continue;
        }
        DIR *dir = opendir(arg.c_str());
        while (dirent *entry = dir ? readdir(dir) : nullptr) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            ok = runFile(arg + "/" + name) && ok;
            ++files;
        }
        if (dir)
            closedir(dir);
    }
    std::printf("replayed %d inputs\n", files);
    // Zero inputs count as failure, so an empty folder cannot pass as a successful replay.
    return ok && files > 0 ? 0 : 1;
}
