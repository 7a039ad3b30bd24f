require_relative "helper"

# A page that cannot be read is never taken for a missing key or for the end
# of the store: every method that reads it raises the system-call error.
class TestFailures < VorbTest
  # One-byte keys hash to their byte: under a split root, even keys live on
  # page 0 and odd ones on page 1.
  PAGES = [[%w[b B], %w[d D]], [%w[c C], %w[e E], %w[a A]]].freeze

  LOOKUPS = {
    "[]" => ->(db, k) { db[k] },
    "fetch" => ->(db, k) { db.fetch(k, :default) },
    "values_at" => ->(db, k) { db.values_at(k) },
    "include?" => ->(db, k) { db.include?(k) },
    "key?" => ->(db, k) { db.key?(k) },
    "delete" => ->(db, k) { db.delete(k) },
    "store" => ->(db, k) { db[k] = "new" },
    "update" => ->(db, k) { db.update(k => "new") },
  }.freeze

  # Each has to read every page.
  PASSES = {
    "length" => ->(db) { db.length },
    "each" => ->(db) { db.each { |_| } },
    "each_key" => ->(db) { db.each_key { |_| } },
    "each_value" => ->(db) { db.each_value { |_| } },
    "keys" => ->(db) { db.keys },
    "values" => ->(db) { db.values },
    "to_a" => ->(db) { db.to_a },
    "to_hash" => ->(db) { db.to_hash },
    "invert" => ->(db) { db.invert },
    "key" => ->(db) { db.key("none") },
    "has_value?" => ->(db) { db.has_value?("none") },
    "delete_if" => ->(db) { db.delete_if { false } },
    "reject!" => ->(db) { db.reject! { false } },
    "reject" => ->(db) { db.reject { false } },
    "clear" => ->(db) { db.clear },
    "replace" => ->(db) { db.replace("x" => "1") },
    "update from itself" => ->(db) { db.update(db) },
    "Enumerable#map" => ->(db) { db.map(&:first) },
  }.freeze

  # Read only page 0.
  FIRST_PAGE = {
    "empty?" => ->(db) { db.empty? },
    "shift" => ->(db) { db.shift },
  }.freeze

  def assert_damage_reported(page, label)
    e = assert_raises(Errno::EIO, label) { yield }
    assert_includes e.message, "#{path}.pag", label
    assert_match(/page #{page}\b/, e.message, label)
  end

  def damaged_store(page)
    write_raw_store(PAGES, "\x01".b)
    damage_page(page)
  end

  def test_a_damaged_page_raises_in_every_method_that_reads_it
    [0, 1].each do |page|
      damaged_store(page)
      home = PAGES[page].first.first
      other = PAGES[1 - page].first.first
      LOOKUPS.each do |name, call|
        with_db { |db| assert_damage_reported(page, "#{name} on page #{page}") { call.(db, home) } }
        with_db { |db| call.(db, other) } # the other page still answers
      end
      calls = PASSES.merge(page.zero? ? FIRST_PAGE : {})
      calls.each do |name, call|
        with_db { |db| assert_damage_reported(page, "#{name}, page #{page} damaged") { call.(db) } }
      end
    end
  end

  def test_a_pass_that_stops_early_says_so_after_what_it_gave
    damaged_store(1)
    with_db do |db|
      seen = []
      assert_damage_reported(1, "each") { db.each { |k, _| seen << k } }
      assert_equal %w[b d], seen
    end
  end

  # clear and delete_if raise with part of their work done: the count is
  # then unknown, not the 0 or the count less the removals of a whole pass.
  def test_clear_and_delete_if_leave_the_count_unknown
    { "clear" => ->(db) { db.clear }, "delete_if" => ->(db) { db.delete_if { true } } }.each do |name, call|
      write_raw_store(PAGES, "\x01".b)
      good = File.binread(path + ".pag")
      damage_page(1)
      with_db do |db|
        assert_damage_reported(1, name) { call.(db) }
        File.binwrite(path + ".pag", good.byteslice(1024, 1024), 1024)
        refute db.empty?, name
        assert_equal %w[c e a].sort, (db.keys - %w[b d]).sort, name
      end
    end
  end
end
