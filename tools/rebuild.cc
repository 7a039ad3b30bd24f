// `rebuild`: copies the pairs that lookups reach into fresh files and puts
// them in place of the old ones.  Nothing is ever merged in a store, so after
// many deletes its files keep the size of its largest day; a rebuild makes
// them as small as the pairs now need, and leaves out stale copies.

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>

#include <string>

#include "commands.h"
#include "fresh_store.h"
#include "progress.h"
#include "tool_store.h"
#include "vorb.h"

namespace {

struct Sizes {
  long long bytes = 0, allocated = 0;
};

Sizes sizes_of(const std::string &path) {
  Sizes s;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    s.bytes = st.st_size;
    s.allocated = static_cast<long long>(st.st_blocks) * 512;
  }
  return s;
}

std::string shown_sizes(const Sizes &s) {
  return std::to_string(s.bytes) + " bytes (" + std::to_string(s.allocated) + " allocated)";
}

}  // namespace

int cmd_rebuild(const Options &, const Args &a) {
  // Opened for writing: the files are to be replaced, and a store the user
  // may not write is not the tool's to replace.
  ToolStore old(a[0]);
  if (!old.open(Access::write)) return kFailed;
  const std::string name = old.name();
  Sizes pag_before = sizes_of(name + ".pag"), dir_before = sizes_of(name + ".dir");

  FreshStore fresh(name, "rebuild");
  ToolStore copy(name);
  if (!copy.open_as(fresh.temp_name(), Access::create)) return kFailed;
  Progress progress("rebuild", "pages", (pag_before.bytes + PAGE_SIZE - 1) / PAGE_SIZE);
  int64_t pairs = 0;
  bool copied = true;
  int r = each_pair(old, true, &progress, [&](const vorb_item &k, const vorb_item &v) {
    errno = 0;
    // Insert mode: a key held twice on its page (damage) is copied once,
    // with the value lookups return.
    int32_t rc = vorb_store(copy.db(), k, v, VORB_INSERT);
    if (rc == 0) pairs++;
    if (rc >= 0) return true;
    std::string key(k.ptr, k.size);
    copy.report(copy.failure(), &key);
    copied = false;
    return false;
  });
  progress.finish();
  if (r != kOk) {
    if (copied)
      complain(name + ": not rebuilt; 'vorb check' tells what is wrong, 'vorb check --repair' "
               "mends what it can");
    else
      complain(name + ": not rebuilt");
    return kFailed;
  }
  copy.close();
  old.close();
  if (!fresh.copy_modes_from(name) || !fresh.commit(true)) return kFailed;

  printf("%s: %lld pairs rewritten\n", name.c_str(), static_cast<long long>(pairs));
  printf("%s.pag  %s -> %s\n", name.c_str(), shown_sizes(pag_before).c_str(),
         shown_sizes(sizes_of(name + ".pag")).c_str());
  printf("%s.dir  %s -> %s\n", name.c_str(), shown_sizes(dir_before).c_str(),
         shown_sizes(sizes_of(name + ".dir")).c_str());
  return kOk;
}
