// A store built under a temporary name beside its final one and moved into
// place only when it is complete, for `load` into a new store and for
// `rebuild`.  Until then the final name is untouched; if the tool fails or
// is interrupted (SIGINT, SIGTERM, SIGHUP), the temporary files go away.
#ifndef VORB_TOOLS_FRESH_STORE_H
#define VORB_TOOLS_FRESH_STORE_H

#include <string>

class FreshStore {
 public:
  // `name` is the store the result becomes; `why` goes into the temporary
  // name (".NAME.why-PID" in the folder of NAME).
  FreshStore(const std::string &name, const char *why);
  ~FreshStore() { discard(); }
  FreshStore(const FreshStore &) = delete;
  FreshStore &operator=(const FreshStore &) = delete;

  // The temporary store's name, to open it with O_CREAT.
  const std::string &temp_name() const { return temp_; }
  // Gives both files the permission bits of the store's present files.
  bool copy_modes_from(const std::string &name);
  // Moves the directory file, then the page file, into place (a page file
  // is what makes a name a store).  With `replace` false the store must not
  // exist: when another process made it meanwhile (a second load, a put),
  // nothing is moved and the temporary files go.  False after saying what
  // failed.
  bool commit(bool replace);
  // Removes the temporary files, if they are still there.
  void discard();

 private:
  std::string name_, temp_;
  bool active_ = true;
};

#endif  // VORB_TOOLS_FRESH_STORE_H
