require_relative "helper"

# A pass over the store whatever its block does with the store: each key
# present at the start and never deleted is handed out exactly once, with
# its value of that moment, and nothing the store does not hold is.
class TestPass < VorbTest
  N = GC_STRESS ? 40 : 300

  def test_stray_copies_are_not_passed
    [STRAY_PAGES, [[%w[b B], %w[d D], %w[a OLD]], STRAY_PAGES[1]]].each do |pages|
      write_raw_store(pages, "\x01".b)
      stray_passes(pages.inspect)
    end
  end

  def stray_passes(label)
    expected = [%w[b B], %w[d D], %w[c C], %w[e E], %w[a NEW]]
    with_db do |db|
      assert_equal expected, db.to_a, label
      assert_equal expected.map(&:first), db.keys
      assert_equal expected.map(&:last), db.values
      assert_equal expected.to_h, db.to_hash
      assert_equal expected.to_h.invert, db.invert
      assert_equal 5, db.length
      refute db.has_value?("OLD")
      assert_nil db.key("OLD")
      assert_equal "a", db.key("NEW")
      seen = []
      db.each { |k, v| seen << [k, db[k], v] }
      assert_equal expected.map { |k, v| [k, v, v] }, seen
      # Deleting the key leaves the stale copy unreachable, not revived.
      assert_equal "NEW", db.delete("a")
      assert_equal expected.first(4), db.to_a
      refute db.key?("a")
      assert_equal %w[b B], db.shift
      db.clear
      assert_equal [[], 0], [db.keys, db.length]
    end
  end

  # What a block does at its i-th call, given the store (or the Hash), the
  # key it got and the keys the store started with.
  BEHAVIOURS = {
    "does nothing" => ->(_s, _k, _i, _ks) {},
    "reads the current key" => ->(s, k, _i, _ks) { s[k] },
    "reads one other key" => ->(s, _k, _i, ks) { s[ks[0]] },
    "counts the pairs" => ->(s, _k, _i, _ks) { s.length },
    "lists the keys" => ->(s, _k, i, _ks) { s.keys if i % 10 == 0 },
    "runs a nested pass" => ->(s, _k, i, _ks) { s.each { |_| } if i % 25 == 0 },
    "increments the current value" => ->(s, k, _i, _ks) { s[k] = (s[k].to_i + 1).to_s },
    "grows the current value" => ->(s, k, _i, _ks) { s[k] = s[k] + "g" * 30 },
    "replaces keys anywhere" => ->(s, _k, i, ks) { s[ks[(i * 7 + 3) % ks.size]] = "r#{i}" },
    "grows keys anywhere" => ->(s, _k, i, ks) { s[ks[(i * 13) % ks.size]] = "x" * 300 },
    # Splits of pages passed before the block first wrote.
    "grows keys anywhere from half way" =>
      ->(s, _k, i, ks) { s[ks[(i * 13) % ks.size]] = "x" * 300 if i >= ks.size / 2 },
    "deletes the current key" => ->(s, k, _i, _ks) { s.delete(k) },
    "deletes keys anywhere" => ->(s, _k, i, ks) { s.delete(ks[(i * 11) % ks.size]) },
    "deletes and stores back the current key" => ->(s, k, _i, _ks) { s[k] = s.delete(k) + "!" },
    "adds keys" => ->(s, _k, i, _ks) { s["new#{i}"] = "n" * 200 if i < 40 },
    "clears the store" => ->(s, _k, i, _ks) { s.clear if i == 10 },
    "deletes with delete_if" => ->(s, _k, i, _ks) { s.delete_if { |k, _| k.end_with?("3") } if i == 5 },
    "merges pairs" => ->(s, _k, i, ks) { s.update(ks[i % ks.size] => "u", "m#{i}" => "m") if i % 20 == 0 },
    "replaces everything" => ->(s, _k, i, ks) { s.replace(ks.first(ks.size / 3).to_h { |k| [k, "R"] }) if i == 7 },
  }.freeze

  # How the pass is run; each hands the block the key and, where it has it,
  # the value.  delete_if and keep_if also remove the keys ending in 7, each
  # as soon as its block returns.
  DRIVERS = {
    each: ->(db, blk) { db.each { |k, v| blk.(k, v) } },
    each_key: ->(db, blk) { db.each_key { |k| blk.(k, :none) } },
    each_with_index: ->(db, blk) { db.each_with_index { |(k, v), _| blk.(k, v) } },
    next: ->(db, blk) { e = db.to_enum(:each_pair); loop { k, v = e.next; blk.(k, v) } },
    delete_if: ->(db, blk) { db.delete_if { |k, v| blk.(k, v); k.end_with?("7") } },
    keep_if: ->(db, blk) { db.keep_if { |k, v| blk.(k, v); !k.end_with?("7") } },
    select: ->(db, blk) { db.select { |k, v| blk.(k, v) } },
    enumerator: ->(db, blk) { db.each_pair.each { |k, v| blk.(k, v) } },
  }.freeze

  # Under GC.stress, the drivers whose C paths differ.
  STRESS_DRIVERS = %i[each next delete_if].freeze

  # Where the engine has the shared mode, whose pass is its own, the
  # drivers whose C paths differ run there too (under GC.stress, one).
  def self.shared_mode?
    Dir.mktmpdir { |d| VORB.new(File.join(d, "probe"), shared: true).close }
    true
  rescue Errno::EINVAL
    false
  end

  def test_blocks_using_the_store_match_a_hash
    start = many_pairs(N)
    failures = []
    drivers = GC_STRESS ? DRIVERS.slice(*STRESS_DRIVERS) : DRIVERS
    runs = drivers.map { |driver, run| [driver, run, {}] }
    shared = DRIVERS.slice(*(GC_STRESS ? %i[each] : STRESS_DRIVERS))
    runs += shared.map { |driver, run| [driver, run, { shared: true }] } if self.class.shared_mode?
    runs.each do |driver, run, opts|
      BEHAVIOURS.each do |name, behaviour|
        label = "#{driver}#{opts.empty? ? "" : " #{opts}"}, block #{name}"
        calm { FileUtils.rm_f(%w[.dir .pag].map { |e| path + e }) }
        make_store(start)
        begin
          got, final = pass_with(run, start.keys, behaviour, opts)
        rescue StandardError => e
          failures << "#{label}: #{e.class}: #{e.message}"
          next
        end
        calm { failures.concat(compare(label, got, final, *follow(got, start, behaviour, driver))) }
      end
    end
    assert_empty failures
  end

  # Runs the pass on the store; returns what it handed out and the pairs
  # the store ends with.  A pass that goes on far longer than the store is
  # taken for one that loops.
  def pass_with(run, start_keys, behaviour, opts)
    got = []
    final = nil
    VORB.open(path, **opts) do |db|
      i = 0
      run.(db, lambda do |k, v|
        got << [k, v]
        raise "the pass loops" if got.size > 10 * N
        behaviour.(db, k, i, start_keys)
        i += 1
      end)
      final = db.to_hash
    end
    [got, final]
  end

  def compare(label, got, final, want, model, always)
    keys = got.map(&:first)
    failures = []
    failures << "#{label}: handed out #{got.size}, the Hash #{want.size}" unless want == got
    failures << "#{label}: the store ends unlike the Hash" unless model == final
    twice = keys.tally.select { |k, n| n > 1 && always.include?(k) }.keys
    failures << "#{label}: handed out twice #{twice.first(3)}" unless twice.empty?
    missed = always - keys
    failures << "#{label}: missed #{missed.size}, e.g. #{missed.first(3)}" unless missed.empty?
    failures
  end

  # Gives a Hash the keys the pass handed out, in its order, skipping those
  # the Hash does not hold at their turn.  Returns what the pass should have
  # handed out, the Hash's pairs at the end, and the starting keys that were
  # never deleted.
  def follow(got, start, behaviour, driver)
    model = start.dup
    always = start.keys
    want = []
    i = 0
    got.each do |k, v|
      next unless model.key?(k)
      want << [k, v == :none ? :none : model[k]]
      behaviour.(model, k, i, start.keys)
      i += 1
      model.delete(k) if %i[delete_if keep_if].include?(driver) && k.end_with?("7")
      always.select! { |key| model.key?(key) }
    end
    [want, model, always]
  end

  def test_zip_nested_passes_and_enumerators_in_turn
    pairs = many_pairs(GC_STRESS ? 15 : 40)
    make_store(pairs)
    with_db do |db|
      order = db.to_a
      assert_equal order.zip(order), db.zip(db)
      db.each do |k, v|
        assert_equal order, db.to_a
        assert_equal v, db[k]
      end
      a = db.to_enum(:each_key)
      b = db.to_enum(:each_pair)
      got = []
      loop { got << [a.next, b.next] }
      assert_equal order.map(&:first).zip(order), got
    end
  end

  def test_dropped_enumerators_leave_the_store_usable
    make_store(many_pairs(200))
    with_db do |db|
      5.times do
        e = db.to_enum(:each_pair)
        3.times { e.next }
      end
      calm { GC.start }
      db["after"] = "x" * 300 # a store runs past whatever passes are left
      assert_equal 201, db.keys.size
      e = db.to_enum(:each_key)
      e.next
      db.close
      assert_closed_error { e.next }
    end
  end

  # [method, extra arguments]: every pass with a block, and Enumerable's.
  BLOCK_PASSES = [
    [:each], [:each_pair], [:each_key], [:each_value], [:delete_if], [:reject!],
    [:map], [:select], [:each_slice, 2],
  ].freeze

  def test_a_block_that_closes_or_reopens_the_store_stops_the_pass
    make_store(many_pairs(50))
    make_store({ "other" => "1" }, "other")
    other = file_bytes("other")
    BLOCK_PASSES.each do |name, *args|
      [->(db) { db.close }, ->(db) { db.send(:initialize, path("other")) }].each_with_index do |leave, j|
        db = VORB.new(path)
        calls = 0
        e = assert_raises(RuntimeError, name) do
          db.public_send(name, *args) { calls += 1; leave.(db); true }
        end
        assert_equal "closed VORB file", e.message, name
        assert_equal 1, calls, name
        assert_equal other, file_bytes("other"), "#{name} touched the other store"
        db.close if j == 1
      end
    end
    VORB.open(path) { |db| assert_equal 50, db.length }
  end

  # A pass that runs no block lets interrupts in between two pages (at
  # every 16th it reaches), and with them finalizers, signal handlers and
  # other threads, which may write to the store: each key present at its
  # start and not deleted is still listed once, and no key the store never
  # held.  In a child with a small heap (GC.stress on a large one takes too
  # long), GC.stress has every allocation of the pass collect the object
  # whose finalizer writes, and each such finalizer leaves another one.
  # Prints what the pass listed, how often a finalizer wrote and the keys
  # they deleted.
  WRITING_CHILD = <<~'RUBY'
    require "vorb"
    writers = {
      "grows keys anywhere" => ->(db, i, ks) { db[ks[(i * 13) % ks.size]] = "x" * 300; nil },
      "adds keys" => ->(db, i, _ks) { db["new#{i}"] = "n" * 200; nil },
      "deletes keys anywhere" => ->(db, i, ks) { ks[(i * 11) % ks.size].then { |k| db.delete(k) && k } },
    }
    listers = { "keys" => ->(db) { db.keys }, "to_a" => ->(db) { db.to_a.map(&:first) } }
    write, list = writers.fetch(ARGV[1]), listers.fetch(ARGV[2])
    db = VORB.new(ARGV[0])
    keys = db.keys
    state = { on: true, calls: 0, deleted: [] }
    arm = lambda do
      ObjectSpace.define_finalizer(Object.new, proc do
        next unless state[:on]
        gone = write.(db, state[:calls], keys)
        state[:deleted] << gone if gone
        state[:calls] += 1
        arm.()
      end)
    end
    arm.()
    GC.stress = true
    got = list.(db)
    GC.stress = false
    state[:on] = false
    $stdout.write(Marshal.dump([got, state[:calls], state[:deleted]]))
  RUBY

  def test_writes_between_the_pages_of_a_pass_without_a_block
    skip "GC.stress on every allocation is too slow under valgrind" if UNDER_VALGRIND
    skip "the child runs under GC.stress whatever the parent does" if GC_STRESS
    start = (0...800).to_h { |i| ["key-#{i}", "v" * 60] } # about 80 pages
    ["grows keys anywhere", "adds keys", "deletes keys anywhere"].product(%w[keys to_a]) do |writer, lister|
      label = "#{lister}, #{writer}"
      calm { FileUtils.rm_f(%w[.dir .pag].map { |e| path + e }) }
      make_store(start)
      got, calls, deleted = Marshal.load(child_ruby(WRITING_CHILD, path, writer, lister, flags: %w[--disable-gems]))
      assert_operator calls, :>, 2, "#{label}: no write came between the pages"
      assert_equal got.uniq, got, "#{label}: a key listed twice"
      assert_empty start.keys - deleted - got, "#{label}: keys left out"
      assert_empty got - start.keys - (0...calls).map { |i| "new#{i}" }, "#{label}: keys never stored"
    end
  end

  # Thread#raise, Timeout and signals reach a pass that runs no block: an
  # interrupt held back until a blocking point is let in by the pass.
  class Stop < StandardError; end

  UNBLOCKED = {
    keys: ->(db) { db.keys }, values: ->(db) { db.values }, to_a: ->(db) { db.to_a },
    to_hash: ->(db) { db.to_hash }, invert: ->(db) { db.invert }, length: ->(db) { db.length },
    empty?: ->(db) { db.empty? }, has_value?: ->(db) { db.has_value?("none") },
    key: ->(db) { db.key("none") }, shift: ->(db) { db.shift },
  }.freeze

  def test_passes_without_a_block_let_interrupts_in
    make_store(many_pairs(50))
    with_db do |db|
      UNBLOCKED.each do |name, call|
        db["k"] = "v" # no held count, something to pass over
        me = Thread.current
        Thread.handle_interrupt(Stop => :on_blocking) do
          Thread.new { me.raise(Stop) }
          Thread.pass until Thread.pending_interrupt?
          assert_raises(Stop, name) { call.(db) }
        end
      end
    end
  end
end
