require_relative "helper"

# Stores dropped without close give their descriptors back when they are
# collected, and passes that their block leaves early, by closing the store
# or raising, leave nothing open and use no freed handle (the valgrind and
# GC.stress runs of this file would see that).
class TestFdLeak < VorbTest
  def open_fds
    Dir.children("/proc/self/fd").size
  end

  def collect
    3.times { GC.start(full_mark: true, immediate_sweep: true) }
  end

  # Opens `n` stores and drops them, in a frame of its own so that no live
  # local still points at one.
  def drop_open(base, n)
    n.times do |i|
      db = VORB.new("#{base}#{i % 7}")
      db["key#{i}"] = "value" * (i % 50)
    end
    nil
  end

  # The collector scans the stack conservatively: a stray word may keep one
  # or two objects alive, never hundreds.
  def assert_few_left(before, what)
    collect
    left = open_fds - before
    assert_operator left, :<=, 4, "#{left} descriptors still open #{what}"
  end

  def test_dropped_stores_give_their_descriptors_back
    collect
    before = open_fds
    drop_open(path("s"), GC_STRESS ? 60 : 300)
    assert_few_left(before, "after dropping the stores")
  end

  def test_passes_left_early
    collect
    before = open_fds
    make_store((0...200).to_h { |i| ["k#{i}", "v" * 100] }, "pass")
    db = VORB.new(path("pass"))
    calls = 0
    assert_closed_error { db.each_pair { |_k, _v| calls += 1; db.close } }
    assert_equal 1, calls, "the block ran again after closing the store"

    # The pairs chosen before the close cannot be removed through the
    # closed handle, and are not.
    db = VORB.new(path("pass"))
    calls = 0
    assert_closed_error { db.delete_if { calls += 1; db.close; true } }
    assert_equal 1, calls
    db = nil
    VORB.open(path("pass")) do |d|
      assert_equal 200, d.length
      seen = 0
      assert_raises(IndexError) { d.each_key { |_k| (seen += 1) == 50 and raise IndexError, "stop" } }
      assert_equal 50, seen, "the pass did not stop where the block raised"
      assert_equal 200, d.keys.size, "the store is not usable after a raise in a pass"
    end
    assert_raises(ArgumentError) { VORB.open(path("raise")) { |d| d["x"] = "y"; raise ArgumentError } }
    assert_few_left(before, "at the end")
  end
end
