require_relative "helper"

class TestEnum < VorbTest
  def test_empty_store
    with_db do |db|
      assert_equal 0, db.length
      assert db.empty?
      %i[each each_pair each_key each_value].each do |m|
        assert_same db, db.public_send(m) { flunk "yielded" }
        assert_equal 0, db.public_send(m).size
      end
      assert_equal [[], [], []], [db.keys, db.values, db.to_a]
      assert_equal [{}, {}], [db.to_hash, db.invert]
      assert_nil db.index("")
      refute db.has_value?("")
    end
  end

  # An object counts again unless it holds the lock: another object,
  # process, thread or signal handler may have written since.
  def test_length_and_empty_answer_from_the_store
    [{}, { mapped: true }].each do |opts|
      name = "c#{opts.size}"
      VORB.open(path(name), **opts) do |db|
        assert_equal [0, true], [db.length, db.empty?]
        foreign_writes(name)
        assert_equal [3, false], [db.length, db.empty?], opts.inspect
        calm { VORB.open(path(name)) { |o| o.clear } }
        assert_equal [0, true], [db.length, db.empty?], opts.inspect
        db["a"] = "1"
        assert_equal 1, db.length
        calm { VORB.open(path(name)) { |o| o.delete("a") } }
        assert_equal [0, true], [db.length, db.empty?], opts.inspect
      end
    end
    # A locked object trusts the count it keeps: every locking writer is
    # kept out (an unlocked one is not, which shows it).
    VORB.open(path("locked"), lock: true) do |db|
      db["a"] = "1"
      db["b"] = "2"
      assert_equal 2, db.length
      foreign_writes("locked")
      assert_equal 2, db.length
      db.delete("a")
      assert_equal 1, db.length
      db["c"] = "3" # the count is unknown after a store
      assert_equal 5, db.length
    end
  end

  def test_length_is_true_after_another_thread_wrote
    with_db do |db|
      assert_equal [0, true], [db.length, db.empty?]
      Thread.new { VORB.open(path) { |o| 10.times { |i| o["t#{i}"] = "x" } } }.join
      assert_equal [10, false], [db.length, db.empty?]
    end
  end

  def test_iterators_yield_new_strings_in_one_order
    pairs = { "a" => "1", "" => "empty key", "k" => "", "\0z" => "\0" }
    make_store(pairs)
    with_db do |db|
      keys = db.keys
      assert_equal pairs.keys.sort, keys.sort
      assert_equal keys.map { |k| pairs[k] }, db.values
      assert_equal keys.zip(db.values), db.to_a
      assert_equal pairs, db.to_hash
      assert_equal db.to_a, db.to_a
      assert_equal db.to_a.to_h, db.to_hash
      seen = Hash.new { |h, k| h[k] = [] }
      db.each { |pair| seen[:each] << pair }
      db.each_pair { |k, v| seen[:each_pair] << [k, v] }
      db.each_key { |k| seen[:keys] << k }
      db.each_value { |v| seen[:values] << v }
      assert_equal db.to_a, seen[:each]
      assert_equal db.to_a, seen[:each_pair]
      assert_equal keys, seen[:keys]
      assert_equal db.values, seen[:values]
      seen[:each].flatten.each { |s| assert_equal Encoding::BINARY, s.encoding }
      db.keys.each(&:upcase!)
      db.each { |k, v| k << "x"; v << "y" }
      assert_equal pairs, db.to_hash
      assert_equal 4, db.length
    end
  end

  def test_many_pages
    pairs = many_pairs
    make_store(pairs)
    assert_operator File.size(path + ".pag"), :>, 10 * 1024
    with_db do |db|
      assert_equal pairs.size, db.length
      assert_equal pairs, db.to_hash
      assert_equal pairs.keys.sort, db.keys.sort
      assert_equal pairs.size, db.values.size
      n = 0
      db.each_value { n += 1 }
      assert_equal pairs.size, n
      assert_equal pairs.invert.size, db.invert.size
      last = "key-#{(MANY - 1).downto(0).find { |i| i % 7 != 0 }}" # a value of its own
      assert_equal last, db.index(pairs[last])
      assert db.value?(pairs["key-#{MANY / 2}"])
    end
  end

  def test_invert_repeated_values
    make_store("a" => "same", "b" => "same", "c" => "other", "d" => "same")
    with_db do |db|
      last_same = db.keys.select { |k| db[k] == "same" }.last
      assert_equal({ "same" => last_same, "other" => "c" }, db.invert)
    end
  end

  # [stored values, searched value, whether it matches]
  VALUE_MATCH = [
    [["abc"], "abc", true],
    [["abc"], "ab", false],
    [["ab"], "abc", false],
    [["abc"], "abc\0", false],
    [["abc\0"], "abc", false],
    [["ABC"], "abc", false],
    [["x", ""], "", true],
    [["x"], "", false],
    [["\0\xff".b], "\0\xff".b, true],
  ].freeze

  def test_value_search_is_an_exact_byte_match
    VALUE_MATCH.each_with_index do |(values, want, match), i|
      name = "m#{i}"
      make_store(values.each_with_index.to_h { |v, j| ["k#{j}", v] }, name)
      with_db(name) do |db|
        label = [values, want].inspect
        assert_equal match, db.has_value?(want), label
        assert_equal match, db.value?(want), label
        found = db.index(want)
        match ? assert_equal(db.keys.find { |k| db[k] == want }, found, label) : assert_nil(found, label)
      end
    end
    with_db do |db|
      db["k"] = "1"
      assert_equal "k", db.index(1)
      assert db.has_value?(1)
      s = Object.new
      def s.to_str = "1"
      assert_equal "k", db.index(s)
    end
  end

  def test_index_finds_the_first_in_order
    make_store("a" => "", "b" => "", "c" => "x")
    with_db { |db| assert_equal db.keys.find { |k| db[k].empty? }, db.index("") }
  end

  def test_enumerable_over_each
    make_store("a" => "1", "b" => "22", "c" => "333")
    with_db do |db|
      assert_equal %w[a b c], db.map(&:first).sort
      assert_equal [%w[c 333]], db.find_all { |_, v| v.size == 3 }
      assert_equal 2, db.count { |k, _| k != "a" }
      assert_equal({ "a" => "1", "b" => "22", "c" => "333" }, db.to_h)
      assert_equal %w[c 333], db.max_by { |_, v| v.size }
      assert_equal [%w[a 1], %w[b 22], %w[c 333]], db.sort
      assert_equal 2, db.first(2).size
      assert_equal db.to_a, db.each_with_index.map { |pair, _| pair }
      assert_equal %w[a 1], db.find { |k, _| k == "a" }
    end
  end

  # Blocks of every shape see what they would see from a Hash's each,
  # whether the pair comes as one Array or as two values.
  def test_each_yields_as_hash_each_does
    pairs = { "a" => "1", "b" => "22" }
    make_store(pairs)
    blocks = {
      "|k, v|" => ->(out) { proc { |k, v| out << [k, v] } },
      "|pair|" => ->(out) { proc { |pair| out << pair } },
      "|k, *rest|" => ->(out) { proc { |k, *rest| out << [k, rest] } },
      "|*all|" => ->(out) { proc { |*all| out << all } },
      "|k,|" => ->(out) { proc { |k,| out << k } },
      "lambda (pair)" => ->(out) { ->(pair) { out << pair } },
      "lambda (k, v)" => ->(out) { ->(k, v) { out << [k, v] } },
    }
    seen = lambda do |store, make|
      out = []
      store.each(&make.call(out))
      out.sort_by(&:to_s)
    rescue ArgumentError => e
      e.class
    end
    with_db do |db|
      blocks.each do |shape, make|
        assert_equal seen.call(pairs, make), seen.call(db, make), shape
      end
    end
  end

  def test_block_exits
    make_store(many_pairs(50))
    with_db do |db|
      assert_equal :out, db.each { break :out }
      assert_equal :thrown, catch(:t) { db.each_key { throw :t, :thrown } }
      assert_raises(ZeroDivisionError) { db.each_value { 1 / 0 } }
      assert_instance_of Enumerator, db.each
      assert_equal 50, db.to_a.size
    end
  end

  def test_block_closing_the_receiver
    make_store(many_pairs(50))
    %i[each each_pair each_key each_value].each do |m|
      db = VORB.new(path)
      yields = 0
      e = assert_raises(RuntimeError, m) { db.public_send(m) { yields += 1; db.close } }
      assert_equal "closed VORB file", e.message
      assert_equal 1, yields, m
      assert_closed_error { db.keys }
    end
    # Closing in the block of the last pair: the pass would still take a key.
    make_store({ "only" => "1" }, "one")
    db = VORB.new(path("one"))
    assert_closed_error { db.each { db.close } }
  end

  # Replacing moves a pair to the end of its page and may split it; the
  # pass still visits each key once.
  def test_writes_from_the_block_leave_the_pass_whole
    pairs = many_pairs(200)
    make_store(pairs)
    with_db do |db|
      visited = []
      db.each_key { |k| db[k] = "rewritten #{k}" * 3; visited << k; break if visited.size > 10_000 }
      assert_equal pairs.keys.sort, visited.sort
      visited.each { |k| assert_equal "rewritten #{k}" * 3, db[k] }
      assert_equal 200, db.length
    end
  end
end
