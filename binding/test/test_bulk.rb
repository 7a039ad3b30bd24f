require_relative "helper"

class TestBulk < VorbTest
  FIVE = (1..5).to_h { |i| ["k#{i}", "v#{i}"] }.freeze

  # Opens a store of FIVE, locked, whose object holds the count 5: a lock
  # is what lets an object trust a count it made.
  def counted_five
    make_store(FIVE)
    db = VORB.new(path, lock: true)
    assert_equal 5, db.length
    db
  end

  # What `db.length` shows after 3 pairs are added behind its back (through
  # an unlocked handle, which the advisory lock does not keep out):
  # [:held, n] when db kept the count n, [:unknown] when it walked.
  def held_count(db, real)
    foreign_writes
    return [:held, 0] if db.empty? # only a held 0 can say so now
    n = db.length
    n == real + 3 ? [:unknown] : [:held, n]
  end

  def test_shift
    with_db("s") do |db|
      assert_equal 0, db.length
      assert_nil db.shift
      foreign_writes("s")
      refute db.empty?, "an unlocked object holds no count"
      refute_nil db.shift
    end
    db = counted_five
    pair = db.shift
    assert_equal FIVE[pair[0]], pair[1]
    assert_equal [:held, 4], held_count(db, 4)
    db.close
  end

  def test_shift_until_empty_takes_pairs_in_order
    pairs = many_pairs(MANY / 10)
    make_store(pairs)
    with_db do |db|
      got = {}
      while (first = db.to_a.first)
        assert_equal first, db.shift
        got.store(*first)
      end
      assert_nil db.shift
      assert_equal pairs, got
      assert_equal 0, db.length
    end
  end

  def test_delete_if_counts
    # [block, pairs left, held count afterwards]
    [
      [proc { true }, {}, [:held, 0]],
      [proc { |k, _| k == "k2" }, FIVE.reject { |k, _| k == "k2" }, [:held, 4]],
      [proc { false }, FIVE, [:held, 5]],
    ].each do |block, left, count|
      db = counted_five
      assert_same db, db.delete_if(&block)
      assert_equal left, db.to_hash
      assert_equal count, held_count(db, left.size)
      db.close
      FileUtils.rm_f(%w[.dir .pag].map { |e| path + e })
    end
    # An unlocked object never trusts a count.
    make_store(FIVE)
    with_db do |db|
      db.delete_if { false }
      assert_equal [:unknown], held_count(db, 5)
    end
  end

  # reject! and select! say nil when nothing changed; delete_if and keep_if
  # give the receiver either way.
  def test_bang_filters_results
    db = counted_five
    assert_nil db.reject! { false }
    assert_same db, db.delete_if { false }
    assert_same db, db.reject! { |k, _| k == "k1" }
    assert_nil db.select! { true }
    assert_same db, db.keep_if { true }
    assert_same db, db.select! { |k, _| k != "k2" }
    assert_same db, db.filter! { |k, _| k != "k3" }
    assert_nil db.filter! { true }
    assert_same db, db.keep_if { |k, _| k != "k4" }
    assert_equal({ "k5" => "v5" }, db.to_hash)
    assert_equal [:held, 1], held_count(db, 1)
    db.close
  end

  def test_delete_if_block_gets_a_copy_of_the_key
    db = counted_five
    db.delete_if { |k, _| k << "-changed"; k.start_with?("k3") }
    assert_equal FIVE.reject { |k, _| k == "k3" }, db.to_hash
    db.close
  end

  def test_delete_if_block_exits
    # [how the block leaves at its third call, what the caller sees]
    [
      [->(_) { raise ArgumentError, "stop" }, ->(blk, db) { assert_raises(ArgumentError) { db.delete_if(&blk) } }],
      [->(_) { :broken }, nil],
      [->(_) { throw :out, :thrown }, ->(blk, db) { assert_equal :thrown, catch(:out) { db.delete_if(&blk) } }],
    ].each_with_index do |(exit_step, check), i|
      db = counted_five
      order = db.keys
      calls = 0
      if check
        blk = proc { |k, _| calls += 1; calls == 3 ? exit_step.call(k) : calls == 1 }
        check.call(blk, db)
      else
        r = db.delete_if { |_k, _| calls += 1; break :broken if calls == 3; calls == 1 }
        assert_equal :broken, r
      end
      assert_equal 3, calls, i
      assert_equal order.drop(1).sort, db.keys.sort, i
      assert_equal [:held, 4], held_count(db, 4), i
      db.close
      FileUtils.rm_f(%w[.dir .pag].map { |e| path + e })
    end
  end

  def test_filters_without_a_block_give_sized_enumerators
    db = counted_five
    %i[delete_if reject! select! keep_if filter!].each do |m|
      e = db.public_send(m)
      assert_instance_of Enumerator, e, m
      assert_equal 5, e.size, m
      assert_equal FIVE, db.to_hash, m
    end
    left = db.delete_if.each { |k, _| k != "k1" }
    assert_same db, left
    assert_equal({ "k1" => "v1" }, db.to_hash)
    db.close
  end

  # The pair is gone either way: nothing is left to fail.
  def test_delete_if_block_deleting_the_current_pair
    db = counted_five
    assert_same db, db.delete_if { |k, _| db.delete(k); k != "k2" }
    assert_equal({}, db.to_hash)
    db.close
  end

  def test_delete_if_block_writes_leave_a_true_count
    [
      ->(db, _k) { db["extra"] = "x" },
      ->(db, k) { db.delete(k) },
      ->(db, _k) { db.shift },
      ->(db, _k) { db.update("k9" => "9") },
    ].each_with_index do |write, i|
      db = counted_five
      first = true
      db.delete_if do |k, _|
        write.call(db, k) if first
        first = false
        false
      end
      real = db.to_hash.size
      assert_includes [[:unknown], [:held, real]], held_count(db, real), i
      db.close
      FileUtils.rm_f(%w[.dir .pag].map { |e| path + e })
    end
    # A count taken by the block itself stays true as the pass deletes.
    db = counted_five
    calls = 0
    assert_raises(RuntimeError) do
      db.delete_if { calls += 1; (assert_equal(4, db.length); raise "stop") if calls == 2; true }
    end
    assert_equal [:held, 4], held_count(db, 4)
    db.close
  end

  def test_delete_if_block_closing_the_receiver
    db = counted_five
    assert_closed_error { db.delete_if { db.close; true } }
    VORB.open(path) { |d| assert_equal FIVE, d.to_hash }
    # The first pair is removed as its block returns; then the block closes
    # the object and raises: its exception passes, and nothing else goes.
    db = VORB.new(path)
    calls = 0
    first = nil
    e = assert_raises(RuntimeError) { db.delete_if { |k, _| calls += 1; first ||= k; (db.close; raise "x") if calls == 2; true } }
    assert_equal "x", e.message
    VORB.open(path) { |d| assert_equal FIVE.reject { |k, _| k == first }, d.to_hash }
    make_store(FIVE)
    # A block that freezes the object: FrozenError before the next removal.
    db = VORB.new(path)
    assert_raises(FrozenError) { db.delete_if { db.freeze; true } }
    db.close
    VORB.open(path) { |d| assert_equal FIVE, d.to_hash }
    # Closed and raised: the block's exception passes.
    db = VORB.new(path)
    e = assert_raises(RuntimeError) { db.delete_if { db.close; raise "own" } }
    assert_equal "own", e.message
  end

  def test_delete_if_over_many_pages
    pairs = many_pairs
    make_store(pairs)
    VORB.open(path, lock: true) do |db|
      assert_equal pairs.size, db.length
      db.delete_if { |k, _| k.end_with?("1", "3", "5") }
      kept = pairs.reject { |k, _| k.end_with?("1", "3", "5") }
      assert_equal kept, db.to_hash
      assert_equal [:held, kept.size], held_count(db, kept.size)
    end
  end

  def test_reject
    db = counted_five
    r = db.reject { |k, _| k != "k1" }
    assert_instance_of Hash, r
    assert_equal({ "k1" => "v1" }, r)
    assert_equal FIVE, db.to_hash
    assert_equal [:held, 5], held_count(db, 5)
    db.close
    with_db("empty") { |e| assert_equal({}, e.reject { flunk "called" }) }
  end

  def test_clear
    VORB.open(path("empty"), lock: true) do |db|
      assert_same db, db.clear
      foreign_writes("empty")
      assert db.empty?, "clear leaves a held 0 in a locked object"
    end
    pairs = many_pairs
    make_store(pairs)
    with_db do |db|
      assert_same db, db.clear
      assert_equal [], db.keys
      assert_equal 0, db.length
      db["after"] = "clear"
      assert_equal({ "after" => "clear" }, db.to_hash)
    end
  end

  class Pairs
    def initialize(*items) = @items = items
    def each_pair(&blk) = @items.each(&blk)
  end

  class TwoValues
    def each_pair = yield("k", "v")
  end

  class ToHash
    def to_hash = { "th" => "1" }
  end

  def test_update
    db = counted_five
    assert_same db, db.update({})
    assert_equal [:held, 5], held_count(db, 5)
    db.close
    with_db("u") do |db|
      db["gone"] = "x"
      assert_same db, db.update("a" => "1", :b => 2, "gone" => nil)
      assert_equal({ "a" => "1", "b" => "2" }, db.to_hash)
      make_store({ "o1" => "x", "a" => "replaced" }, "other")
      VORB.open(path("other")) { |o| db.update(o) }
      assert_equal({ "a" => "replaced", "b" => "2", "o1" => "x" }, db.to_hash)
      before = db.to_hash
      db.update(db)
      assert_equal before, db.to_hash
      db.update(Pairs.new(%w[t1 v extra]))
      assert_equal "v", db["t1"]
      db.update(TwoValues.new, ToHash.new, { "m" => "1" }, { "m" => "2" })
      assert_equal %w[v 1 2], db.values_at("k", "th", "m")
      assert_same db, db.update
    end
  end

  def test_update_with_a_conflict_block
    with_db do |db|
      db.update("a" => "1", "b" => "2")
      seen = []
      db.update({ "a" => "x", "c" => "3" }, { "a" => "y" }) { |k, old, new| seen << [k, old, new]; old + new }
      assert_equal [%w[a 1 x], %w[a 1x y]], seen
      assert_equal({ "a" => "1xy", "b" => "2", "c" => "3" }, db.to_hash)
      db.update("b" => "z") { nil } # a nil from the block removes, as a nil value does
      refute db.key?("b")
    end
  end

  def test_update_with_bad_pairs
    with_db do |db|
      # Nothing is stored from a bad argument, nor from those before it.
      e = assert_raises(ArgumentError) { db.update({ "first" => "1" }, Pairs.new(%w[ok 1], ["short"], %w[late 2])) }
      assert_equal "pair must be [key, value]", e.message
      assert_equal({}, db.to_hash)
      assert_raises(ArgumentError) { db.update(Pairs.new([])) }
      assert_raises(TypeError) { db.update(Pairs.new("string")) }
      [nil, 5, Object.new, "str"].each do |bad|
        e = assert_raises(TypeError, bad.inspect) { db.update(bad) }
        want = assert_raises(TypeError) { {}.update(bad) }
        assert_equal want.message, e.message
      end
      e = assert_raises(RuntimeError) { db.update("fine" => "1", "big" => "x" * 1006) }
      assert_equal "vorb_store failed: pair of 1009 bytes exceeds the 1008-byte limit", e.message
      refute db.key?("fine")
    end
  end

  def test_update_of_a_large_store_from_itself
    pairs = many_pairs(MANY / 3)
    make_store(pairs)
    with_db do |db|
      db.update(db)
      assert_equal pairs, db.to_hash
    end
  end

  # [argument, error class, message]: each is refused before anything is
  # cleared.
  BAD_REPLACEMENTS = [
    [nil, TypeError, "no implicit conversion of nil into Hash"],
    [5, TypeError, "no implicit conversion of Integer into Hash"],
    [Object.new, TypeError, nil],
    [Pairs.new(%w[ok 1], ["short"]), ArgumentError, "pair must be [key, value]"],
    [Pairs.new(%w[ok 1], "string"), TypeError, nil],
    [{ "ok" => "1", "big" => "x" * 1006 }, RuntimeError, "vorb_store failed: pair of 1009 bytes exceeds the 1008-byte limit"],
  ].freeze

  def test_replace_checks_its_argument_first
    db = counted_five
    before = file_bytes
    BAD_REPLACEMENTS.each do |arg, klass, message|
      e = assert_raises(klass, arg.inspect) { db.replace(arg) }
      assert_equal message, e.message, arg.inspect if message
      assert_equal before, file_bytes, arg.inspect
    end
    assert_equal [:held, 5], held_count(db, 5)
    db.close
  end

  def test_replace
    with_db do |db|
      db.update(FIVE)
      assert_same db, db.replace("x" => "1")
      assert_equal({ "x" => "1" }, db.to_hash)
      make_store(FIVE, "other")
      VORB.open(path("other")) { |o| db.replace(o) }
      assert_equal FIVE, db.to_hash
      db.replace(db)
      assert_equal FIVE, db.to_hash
      VORB.open(path) { |same| db.replace(same) }
      assert_equal FIVE, db.to_hash
      db.replace(Pairs.new(%w[p 1 extra], [:q, 2]))
      assert_equal({ "p" => "1", "q" => "2" }, db.to_hash)
      db.replace({})
      assert db.empty?
    end
  end

  # Where the store once differed from a Hash.  The bang filters return the
  # receiver when the store's size changed, the block's own removals
  # included.
  def test_bang_filters_count_what_the_block_removed
    with_db do |db|
      { reject!: false, select!: true, filter!: true }.each do |m, keep_all|
        db.update("a" => "1", "b" => "2", "c" => "3")
        got = db.public_send(m) { |k, _| db.delete(k == "a" ? "b" : k) if k != "c"; keep_all }
        assert_same db, got, m
        assert_nil db.public_send(m) { keep_all }, m
      end
    end
  end

  # A nil value is never stored: a search for nil finds nothing, not "".
  def test_value_searches_for_nil_find_nothing
    with_db do |db|
      db["e"] = ""
      assert_equal ["e", nil, false, false, nil], [db.key(""), db.key(nil), db.value?(nil), db.has_value?(nil),
                                                   db.rassoc(nil)]
    end
    VORB.open(path("json"), serializer: Marshal) do |db|
      db["n"] = false
      assert_equal ["n", nil], [db.key(false), db.key(nil)]
    end
  end

  # The blocks of the methods that return a new Hash run in one pass, as
  # each's: a pair the block deleted is neither handed to it nor returned.
  def test_blocks_of_new_hashes_see_no_pair_they_deleted
    start = ("a".."f").to_h { |k| [k, k * 2] }
    calls = {
      to_h: ->(db, b) { db.to_h { |k, v| b.(k); [k, v] } },
      transform_values: ->(db, b) { db.transform_values { |v| b.(v[0]); v } },
      transform_keys: ->(db, b) { db.transform_keys { |k| b.(k); k } },
      select: ->(db, b) { db.select { |k, _| b.(k) } },
      reject: ->(db, b) { db.reject { |k, _| !b.(k) } },
      merge: ->(db, b) { db.merge(start) { |k, old, _| b.(k); old } },
    }
    calls.each do |name, call|
      make_store(start, name.to_s)
      with_db(name.to_s) do |db|
        seen = []
        got = call.(db, lambda { |k|
          (start.keys - [k]).each { |other| db.delete(other) } if seen.empty?
          seen << k
          true
        })
        assert_equal 1, seen.size, name
        # merge's block deleted the pairs it would have met: they come from
        # the argument instead, with no block.
        assert_equal(name == :merge ? start.keys : [seen[0]], got.keys.sort, name)
      end
    end
  end

  # merge converts keys and values as update does: the result is what
  # to_hash would give after update, the store left alone.
  def test_merge_converts_as_update_does
    with_db do |db|
      db.update("a" => "1", "gone" => "x")
      assert_equal({ "a" => "2", "1" => "3" }, db.merge(a: 2, 1 => 3, "gone" => nil))
      assert_equal({ "a" => "1:2", "gone" => "x", "n" => "3" },
                   db.merge({ a: 2 }, { "n" => 3, "none" => nil }) { |_k, o, n| "#{o}:#{n}" })
      assert_equal({ "a" => "1", "gone" => "x" }, db.to_hash)
      assert_raises(RuntimeError) { db.merge("big" => "x" * 2000) }
    end
  end

  # replace leaves what clear and update would, also when two keys convert
  # to one and one of their values is nil.
  def test_replace_agrees_with_clear_and_update
    [{ "a" => "1", :a => nil }, { a: nil, "a" => "1" }, { 1 => "x", "1" => "y" }, { b: nil }].each do |other|
      make_store({ "a" => "old", "b" => "old" }, "r")
      make_store({ "a" => "old", "b" => "old" }, "u")
      replaced = VORB.open(path("r")) { |db| db.replace(other).to_hash }
      updated = VORB.open(path("u")) { |db| db.clear.update(other).to_hash }
      assert_equal updated, replaced, other.inspect
    end
  end

  # The blocks of update and merge get the key as the caller gave it.
  def test_conflict_blocks_get_the_key_as_given
    with_db do |db|
      db.update("a" => "1", "1" => "2")
      got = []
      db.update(a: "x", 1 => "y") { |k, old, new| got << k; old + new }
      db.merge(a: "z") { |k, old, _| got << k; old }
      assert_equal [:a, 1, :a], got
      assert_equal({ "a" => "1x", "1" => "2y" }, db.to_hash)
    end
  end
end
