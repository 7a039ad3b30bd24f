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
