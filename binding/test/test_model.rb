require_relative "helper"

# Drives a VORB and a Hash with one long random sequence of operations and
# compares them after every step.  VORB_TEST_SEED repeats a run;
# VORB_TEST_STEPS sets its length.
class TestModel < VorbTest
  PAIR_MAX = 1008

  def setup
    super
    @seed = Integer(ENV.fetch("VORB_TEST_SEED", Random.new_seed % 2**32))
    @steps = Integer(ENV.fetch("VORB_TEST_STEPS", GC_STRESS ? 60 : 3000))
    @rng = Random.new(@seed)
    puts "\nTestModel: VORB_TEST_SEED=#{@seed} VORB_TEST_STEPS=#{@steps}"
    # Keys from a fixed pool so that replaces and deletes hit stored pairs.
    @pool = calm { Array.new(400) { random_key } }
    @pool << "".b << "\0".b << ("k" * PAIR_MAX).b
  end

  def random_bytes(n)
    @rng.rand(4).zero? ? ("\0".b * n) : @rng.bytes(n)
  end

  # Keys of NUL bytes alone all hash alike, so only a few are in the pool.
  def random_key
    n = @rng.rand(4).zero? ? @rng.rand(1..300) : @rng.rand(1..24)
    @rng.bytes(n).tr("\x01-\x20".b, "\0".b)
  end

  def random_value(key)
    room = PAIR_MAX - key.bytesize
    n = case @rng.rand(10)
        when 0 then @rng.rand(3).zero? ? room : @rng.rand(0..room) # up to the limit
        else @rng.rand(0..[room, 40].min)
        end
    random_bytes(n)
  end

  def pick_key
    @rng.rand(8).zero? ? random_key : @pool.sample(random: @rng)
  end

  # Yields the pairs of a batch and remembers how many it handed out.
  class Batch
    attr_reader :given

    def initialize(pairs) = (@pairs = pairs; @given = 0)

    def each_pair
      @pairs.each { |pair| @given += 1; yield pair }
    end
  end

  # A valid pair may still find no room when its page cannot be split far
  # enough (keys whose hashes agree in many low bits): the store must then
  # be unchanged.
  def no_room?(error)
    error.message.start_with?("vorb_store failed: the store gave up after its ten splits")
  end

  def test_random_operations_match_a_hash
    model = {}
    db = VORB.new(path)
    @steps.times do |step|
      op = @rng.rand(100)
      where = "seed #{@seed} step #{step} op #{op}"
      case op
      when 0...35
        k = pick_key
        v = random_value(k)
        begin
          assert_equal v, db.store(k, v), where
          model[k] = v
        rescue RuntimeError => e
          raise unless no_room?(e)
        end
      when 35...38
        k = pick_key
        v = random_bytes(PAIR_MAX - k.bytesize + 1 + @rng.rand(3))
        e = assert_raises(RuntimeError, where) { db[k] = v }
        assert_equal "vorb_store failed: pair of #{k.bytesize + v.bytesize} bytes exceeds the 1008-byte limit",
                     e.message, where
      when 38...50
        k = pick_key
        assert_equal model.delete(k), db.delete(k), where
      when 50...65
        k = pick_key
        model.key?(k) ? assert_equal(model[k], db[k], where) : assert_nil(db[k], where)
        assert_equal model.key?(k), db.key?(k), where
        assert_equal model.fetch(k, :none), db.fetch(k, :none), where
      when 65...72
        pair = db.shift
        if model.empty?
          assert_nil pair, where
        else
          refute_nil pair, where
          assert_equal model.delete(pair[0]), pair[1], where
        end
      when 72...77
        mod = @rng.rand(2..5)
        pick = ->(k, v) { (k.sum + v.bytesize) % mod == 0 }
        db.delete_if { |k, v| pick.(k, v) }
        model.delete_if { |k, v| pick.(k, v) }
      when 77...83
        batch = Array.new(@rng.rand(1..20)) do
          k = pick_key
          [k, @rng.rand(6).zero? ? nil : random_value(k)]
        end
        begin
          db.update(Batch.new(batch))
          batch.each { |k, v| v.nil? ? model.delete(k) : model[k] = v }
        rescue RuntimeError => e
          raise unless no_room?(e)
          # The pairs before the one that found no room are stored.
          got = db.to_hash
          tried = model.dup
          done = (0..batch.size).find do |i|
            next true if tried == got
            k, v = batch[i]
            v.nil? ? tried.delete(k) : tried[k] = v
            false
          end
          refute_nil done, where
          model = tried
        end
      when 83...88
        db.close
        db = VORB.new(path)
      when 88...95
        assert_equal model.size, db.length, where
        assert_equal model.empty?, db.empty?, where
      when 95...97
        v = model.values.sample(random: @rng) || "absent".b
        assert_equal model.value?(v), db.value?(v), where
        assert_equal v, model[db.index(v)], where if model.value?(v)
      when 97...98
        db.clear
        model.clear
      else
        db.close
        db = VORB.new(path)
        assert_equal model.size, db.length, where
      end
      assert_equal model, db.to_hash, where
    end
    assert_equal model.size, db.length
    db.close
  end
end

# Random scripts of the Hash methods VORB claims, with blocks of several
# shapes (some of them using the receiver), run over a VORB and over a Hash
# that keeps what the README says the store keeps: keys and values
# converted, a nil value removing its key.  Before each step the Hash takes
# the store's order, so that whatever depends on the order (shift, the
# calls of a block, where a block stops) must agree too.  Results, block
# calls, raised classes and the pairs left must all be the same, in every
# mode.  VORB_TEST_SEED repeats a run.
class TestHashModel < VorbTest
  MODES = {
    "mapped" => {}, "mapped: false" => { mapped: false }, "lock" => { lock: true },
    "shared" => { shared: true }, "shared, mapped: false" => { shared: true, mapped: false },
    "sync" => { sync: true }, "encoding" => { encoding: Encoding::UTF_8 },
  }.freeze
  # :a and "a", 1 and "1" are one key; "b" is the one the blocks delete.
  KEYS = ["a", :a, "b", "c", 1, "1", "", "k\0", "long" * 30, "d", :e, "é"].freeze
  VALUES = ["x", "", "yy", 7, :z, "é", "v" * 40, nil].freeze
  SHAPES = %i[pure one_param lambda delete_in_hand delete_other rewrite_in_hand throw_third
              raise_third].freeze

  class Stop < StandardError; end

  def conv(x) = (x.is_a?(String) ? x : x.respond_to?(:to_str) ? x.to_str : x.to_s).b

  # What the blocks get, in a form both receivers give: converted, or with
  # `raw` the keys as the caller gave them (the blocks of a missing key and
  # of update get those).
  def logged(args, raw = false)
    args.map do |a|
      next a.map { |e| conv(e) } if a.is_a?(Array)
      next a if a.nil? || (raw && !a.is_a?(String))
      conv(a)
    end
  end

  # A block of `shape` for a method of `kind` over receiver `t`; its calls
  # go into `log`.
  def block_for(shape, kind, t, log)
    result = case kind
             when :pred then ->(*a) { logged(a).flatten.join.sum.odd? }
             when :pair then ->(*a) { x = logged(a).flatten; [x.last, x.first] }
             when :value then ->(*a) { logged(a).flatten.join + "!" }
             when :key then ->(*a) { logged(a).flatten.join.upcase }
             when :merge then ->(_k, old, new) { conv(old) + conv(new) }
             else ->(*) { :done }
             end
    step = lambda do |a|
      log << logged(a, %i[missing merge].include?(kind))
      throw :stop, :thrown if shape == :throw_third && log.size == 3
      raise Stop if shape == :raise_third && log.size == 3
      first = a.first.is_a?(Array) ? a.first.first : a.first
      t.delete(conv(first)) if shape == :delete_in_hand && !first.nil?
      t.delete("b") if shape == :delete_other
      t[conv(first)] = "w" if shape == :rewrite_in_hand && !first.nil? && t.key?(conv(first))
      result.(*a)
    end
    case shape
    when :one_param then proc { |x| step.([x]) }
    when :lambda then ->(x, y) { step.([x, y]) }
    else proc { |*a| step.(a) }
    end
  end

  # The methods, with how their arguments are drawn and their blocks' kind.
  METHODS = {
    :[] => [1, :missing], values_at: [2, :missing], fetch: [1, :missing], fetch_values: [2, :missing],
    delete: [1, :missing], store: [:pair, nil], key?: [1, nil], assoc: [1, nil], slice: [2, nil],
    except: [2, nil], key: [:value, nil], value?: [:value, nil], rassoc: [:value, nil],
    update: [:hashes, :merge], merge!: [:hashes, :merge], merge: [:hashes, :merge],
    replace: [:hash, nil], clear: [0, nil], shift: [0, nil], length: [0, nil], empty?: [0, nil],
    keys: [0, nil], values: [0, nil], to_a: [0, nil], to_hash: [0, nil], invert: [0, nil],
    to_h: [0, :pair], each: [0, :any], each_key: [0, :any], each_value: [0, :any],
    select: [0, :pred], reject: [0, :pred], delete_if: [0, :pred], reject!: [0, :pred],
    select!: [0, :pred], keep_if: [0, :pred], filter!: [0, :pred], any?: [0, :pred],
    count: [0, :pred], transform_values: [0, :value], transform_values!: [0, :value],
    transform_keys: [:trans, :key], transform_keys!: [:trans, :key],
  }.freeze

  def draw(how, rng)
    key = -> { KEYS.sample(random: rng) }
    value = -> { VALUES.sample(random: rng) }
    hash = -> { Array.new(rng.rand(0..4)) { [key.(), value.()] }.to_h }
    case how
    when Integer then Array.new(how == 2 ? rng.rand(0..3) : how) { key.() }
    when :pair then [key.(), value.()]
    when :value then [rng.rand(4).zero? ? nil : value.()]
    when :hash then [hash.()]
    when :hashes then Array.new(rng.rand(0..2)) { hash.() }
    when :trans then rng.rand(2).zero? ? [] : [{ "a" => "c", "c" => "A", "b" => "B" }]
    end
  end

  # The Hash's answer to what VORB promises for method `m`.
  def model_call(h, m, args, &blk)
    case m
    when :[], :values_at, :fetch, :fetch_values, :delete
      got = args.map do |k|
        ck = conv(k)
        next(m == :delete ? h.delete(ck) : h[ck]) if h.key?(ck)
        next blk.(k) if blk
        raise KeyError if %i[fetch fetch_values].include?(m)
        nil
      end
      %i[values_at fetch_values].include?(m) ? got : got.first
    when :store
      k, v = args
      v.nil? ? h.delete(conv(k)) : h[conv(k)] = conv(v)
      v
    when :key?, :assoc then h.public_send(m, conv(args[0]))
    when :slice, :except then h.public_send(m, *args.map { |k| conv(k) })
    when :key, :rassoc, :value? then args[0].nil? ? (m == :value? ? false : nil) : h.public_send(m, conv(args[0]))
    when :update, :merge!, :merge then merge_into(h, args, m == :merge, &blk)
    when :to_hash then h.dup # a new Hash, not the receiver
    when :transform_values!
      # Each pair at its turn, as Hash#transform_values! would: Ruby 3.1's
      # loses count of its pairs when the block deletes one.
      return h.transform_values! unless blk
      h.keys.each { |k| h[k] = conv(blk.call(h[k])) if h.key?(k) }
      h
    when :to_h then blk ? h.to_h(&blk) : h.dup
    when :select, :filter, :reject, :transform_values
      # Over the pairs as they are when their turn comes, as VORB's: a
      # Hash's run over a copy, and hand out pairs the block deleted.
      return h.public_send(m) unless blk
      keep = m != :reject
      h.each_pair.with_object({}) do |(k, v), r|
        if m == :transform_values then r[k] = blk.call(v)
        elsif !!blk.call(k, v) == keep then r[k] = v
        end
      end
    when :replace then h.clear.then { merge_into(h, args, false) }
    else h.public_send(m, *args, &blk)
    end
  end

  # update on `h` as VORB makes it: keys and values converted, nil removing
  # the key, the block for a key present when its turn comes.  With `copy`,
  # as merge: into a new Hash, the receiver's pairs taken after the blocks.
  def merge_into(h, args, copy, &blk)
    set = {}
    gone = {}
    args.each do |other|
      other.each do |k, v|
        ck = conv(k)
        present = copy ? (set.key?(ck) || (!gone.key?(ck) && h.key?(ck))) : h.key?(ck)
        old = copy ? set.fetch(ck) { h[ck] } : h[ck]
        v = blk.(k, old, v) if blk && present
        if copy
          v.nil? ? (set.delete(ck); gone[ck] = true) : (gone.delete(ck); set[ck] = conv(v))
        else
          v.nil? ? h.delete(ck) : h[ck] = conv(v)
        end
      end
    end
    copy ? h.dup.tap { |r| gone.each_key { |k| r.delete(k) }; r.update(set) } : h
  end

  def outcome(receiver, log)
    result = catch(:stop) { yield }
    comparable(result, receiver)
  rescue StandardError => e
    [:raised, e.class]
  ensure
    log.freeze
  end

  def stored(db) = db.to_hash.to_h { |k, v| [k.b, v.b] }

  def run_scripts(name, opts, scripts, steps, rng)
    divergent = []
    scripts.times do |s|
      model = {}
      store = path("#{name.tr(' :,', '_')}-#{s}")
      db = VORB.new(store, **opts)
      rng.rand(0..8).times do
        k, v = KEYS.sample(random: rng), VALUES.compact.sample(random: rng)
        db[k] = v
        model[conv(k)] = conv(v)
      end
      steps.times do |i|
        model = db.keys.to_h { |k| [k.b, model.fetch(k.b)] } # the store's order
        m = METHODS.keys.sample(random: rng)
        how, kind = METHODS.fetch(m)
        args = draw(how, rng)
        shape = kind && (kind == :missing ? %i[pure one_param].sample(random: rng) : SHAPES.sample(random: rng))
        shape = nil if kind == :missing && rng.rand(2).zero?
        db_log = []
        model_log = []
        db_blk = shape && block_for(shape, kind, db, db_log)
        model_blk = shape && block_for(shape, kind, model, model_log)
        got = outcome(db, db_log) { db.public_send(m, *args, &db_blk) }
        want = outcome(model, model_log) { model_call(model, m, args, &model_blk) }
        now = stored(db)
        next if [got, db_log, now] == [want, model_log, model]
        divergent << "#{name} script #{s} step #{i}: #{m}(#{args.inspect[1...-1]}) #{shape}: " \
                     "VORB #{got.inspect} #{db_log.inspect} #{now.inspect}, " \
                     "Hash #{want.inspect} #{model_log.inspect} #{model.inspect}"
        model = now # go on from what the store holds
      end
      db.close
    end
    divergent
  end

  def test_scripts_of_hash_methods_agree_with_a_hash_in_every_mode
    seed = Integer(ENV.fetch("VORB_TEST_SEED", Random.new_seed % 2**32))
    puts "\nTestHashModel: VORB_TEST_SEED=#{seed}"
    rng = Random.new(seed)
    divergent = MODES.flat_map do |name, opts|
      scripts = GC_STRESS || UNDER_VALGRIND ? 2 : name == "sync" ? 8 : 40
      run_scripts(name, opts, scripts, GC_STRESS ? 10 : 30, rng)
    end
    assert_empty divergent.first(20), "#{divergent.size} divergent steps (seed #{seed})"
  end
end
