require_relative "helper"
require "timeout"

# VORB#transaction as PStore's: committed when the block returns, dropped
# when it raises, breaks or throws, commit and abort leaving it at once;
# the bulk methods as one transaction, seen whole or not at all by another
# process.
class TestTransaction < VorbTest
  MODES = [{}, { mapped: true }, { shared: true }, { lock: true }, { sync: true }].freeze

  def test_ends_of_the_block
    MODES.each do |opts|
      VORB.open(path, 0o644, **opts) do |db|
        db["a"] = "1"
        seen = db.transaction do |t|
          assert_same db, t
          assert db.in_transaction?
          t["b"] = "2"
          t.delete("a")
          [t["b"], t["a"], t.keys.sort, t.length]
        end
        assert_equal ["2", nil, ["b"], 1], seen, opts
        refute db.in_transaction?
        assert_equal({ "b" => "2" }, db.to_hash, opts)

        exits = {
          raise: -> { assert_raises(ArgumentError) { db.transaction { db["x"] = "1"; raise ArgumentError } } },
          throw: -> { catch(:out) { db.transaction { db["x"] = "1"; throw :out } } },
          break: -> { [1].each { db.transaction { db["x"] = "1"; break } } },
          abort: -> { assert_nil(db.transaction { db["x"] = "1"; db.abort; flunk "abort returned" }) },
          interrupt: lambda {
            assert_raises(Timeout::Error) { Timeout.timeout(0.05) { db.transaction { db["x"] = "1"; sleep } } }
          },
        }
        exits.each do |how, run|
          run.()
          refute db.key?("x"), "#{how} #{opts}"
          assert_equal({ "b" => "2" }, db.to_hash, "#{how} #{opts}")
        end
        assert_nil(db.transaction { db["c"] = "3"; db.commit; db["d"] = "lost" })
        assert_equal %w[b c], db.keys.sort
        assert_equal "v", db.transaction { db["e"] = "v" }

        e = assert_raises(RuntimeError) { db.transaction { db.transaction {} } }
        assert_equal "nested transaction", e.message
        assert_raises(RuntimeError) { db.commit }
        assert_raises(RuntimeError) { db.abort }
        assert_equal %w[b c e], db.keys.sort
      end
      FileUtils.rm_f(Dir.glob(path + ".*"))
    end
  end

  def test_closed_in_the_block_read_only_and_limit
    make_store("a" => "1")
    db = VORB.new(path)
    e = assert_raises(RuntimeError) { db.transaction { db["b"] = "2"; db.close } }
    assert_equal "closed VORB file", e.message
    VORB.open(path) { |d| assert_equal({ "a" => "1" }, d.to_hash) }
    VORB.open(path, read_only: true) { |d| assert_raises(Errno::EPERM) { d.transaction {} } }
    # Past the limit a change raises E2BIG; the block may go on, and what
    # fitted is committed.
    VORB.open(path) do |d|
      n = d.transaction do
        i = 0
        begin
          loop { d["big#{i}"] = "x" * 900; i += 1 }
        rescue Errno::E2BIG
          i
        end
      end
      assert_operator n, :>, 5000
      assert_equal n + 1, d.length
    end
  end

  # The bulk methods: a bad pair or a raise in a block after many changes
  # leaves what it documents (replace none, delete_if those before), and
  # another process sees the method whole or not at all.
  def test_bulk_methods_are_one_transaction
    make_store((0...MANY).to_h { |i| ["k#{i}", "v#{i}"] })
    VORB.open(path) do |db|
      assert_raises(RuntimeError) { db.replace(db.to_hash.merge("a" => "v" * 500, "\0a" => "v" * 500, "\0\0a" => "v" * 20)) }
      assert_equal MANY, db.length
      db.transaction do
        db.clear
        assert db.empty?
        db.abort
      end
      assert_equal MANY, db.length
      assert_raises(ZeroDivisionError) do
        n = 0
        db.delete_if { (n += 1) > 100 ? 1 / 0 : true }
      end
      assert_equal MANY - 100, db.length
    end
  end

  # replace of many pairs while another process polls length and a sample
  # of keys: every answer is the old content's or the new one's.
  READER = <<~'RUBY'
    require "vorb"
    path, n = ARGV[0], Integer(ARGV[1])
    db = VORB.new(path, shared: true, read_only: true)
    seen = Hash.new(0)
    bad = []
    # Each answer alone is the old content's or the new one's, and once an
    # answer was the new one's, none after it is the old one's.
    now_new = ready = sawnew = false
    answer = lambda do |kind, what|
      kind = :bad if kind == :old && now_new
      now_new ||= kind == :new
      kind == :bad ? bad << what : seen[kind] += 1
    end
    until File.exist?(path + ".stop")
      len = db.length
      answer.(len == n ? (now_new ? :new : :old) : :bad, [:length, len])
      k = rand(n)
      old = db["old#{k}"]
      answer.({ "o#{k}" => :old, nil => :new }.fetch(old, :bad), [:old, k, old])
      new = db["new#{k}"]
      answer.({ "n#{k}" => :new, nil => :old }.fetch(new, :bad), [:new, k, new])
      (ready = true; File.write(path + ".ready", "")) if !ready && seen[:old] > 0
      (sawnew = true; File.write(path + ".sawnew", "")) if !sawnew && seen[:new] > 0
    end
    print Marshal.dump([seen, bad.first(5)]).unpack1("H*")
  RUBY

  def test_replace_seen_whole_by_another_process
    n = GC_STRESS ? 2000 : 100_000
    calm { VORB.open(path, shared: true) { |db| db.update((0...n).to_h { |i| ["old#{i}", "o#{i}"] }) } }
    reader = Thread.new { child_ruby(READER, path, n.to_s) }
    sleep 0.01 until File.exist?(path + ".ready") || !reader.alive?
    VORB.open(path, shared: true) do |db|
      db.replace((0...n).to_h { |i| ["new#{i}", "n#{i}"] })
    end
    # The reader goes on until it has seen the new content too.
    sleep 0.01 until File.exist?(path + ".sawnew") || !reader.alive?
    File.write(path + ".stop", "")
    seen, bad = Marshal.load([reader.value].pack("H*"))
    assert_equal [], bad
    assert_operator seen[:old], :>, 0
    assert_operator seen[:new], :>, 0
  end
end
