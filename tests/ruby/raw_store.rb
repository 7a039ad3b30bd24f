# Stores written byte by byte, for the Ruby tests of what the class does
# with files it did not write (copies an interrupted split left, damaged
# pages): the page layout of docs/FORMAT.md, which the binding itself never
# reads.  Included by binding/test/helper.rb; `path(name)` is the test's.
module RawStore
  # A page as the engine lays it out, the pairs appended in order: a count
  # and two offsets a pair at the start, keys and values packed down from
  # the end.
  def page_image(pairs)
    entries = []
    data = "".b
    off = 1024
    pairs.each do |k, v|
      entries << (off -= k.bytesize) << (off -= v.bytesize)
      data = v.b + k.b + data
    end
    head = [entries.size, *entries].pack("s<*")
    head + "\0".b * (1024 - head.bytesize - data.bytesize) + data
  end

  # Writes a store's two files directly: pages (each a list of pairs) and
  # the directory's bytes.
  def write_raw_store(pages, dir, name = "db")
    File.binwrite(path(name) + ".pag", pages.map { |pairs| page_image(pairs) }.join)
    File.binwrite(path(name) + ".dir", dir)
  end

  # Two pages under a split root.  One-byte keys hash to their byte, so even
  # keys live on page 0 and odd ones on page 1; page 0 still holds the stale
  # copy of "a" that a split cut short leaves behind.
  STRAY_PAGES = [[%w[b B], %w[a OLD], %w[d D]], [%w[c C], %w[e E], %w[a NEW]]].freeze

  # Overwrites the entry count of page `page`, which then fails the check.
  def damage_page(page, name = "db")
    File.open(path(name) + ".pag", "r+b") do |f|
      f.seek(page * 1024)
      f.write([0x7fff].pack("s<"))
    end
  end
end
