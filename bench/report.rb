# Runs the benchmarks and writes bench/results/report.md with its plots.
# Called by bench/run, which builds first; see the README, "Benchmarks".
#
#   ruby bench/report.rb --bin BUILD/bench/vorb_bench [--ext DIR_OF_vorb.so]
#        [--quick] [--n N] [--runs R] [--cycles C] [--out DIR] [--profile]
#        [--before-bin BUILD/bench/vorb_bench_before --before-rev REV]
#        [--sync-bin BUILD/bench/vorb_sync_bench [--sync-n N]] [--txn-bin BUILD/bench/vorb_txn_bench]
#
# Each run of a store is a process of its own.  After one warm-up round
# (which also counts this store's system calls) come R rounds, each running
# every store once, the order rotated from round to round so that drift on a
# shared machine falls on all alike; each figure is the median of its R runs.
require 'fileutils'
require 'optparse'
require 'time'

HERE = File.expand_path(__dir__)
PEERS = %w[gdbm kyotocabinet tkrzw tokyocabinet lmdb lmdb-writemap sqlite].freeze
NATIVE = %w[load fetch miss hotfetch hotmiss pass overwrite delete ofc].freeze
# One name per workload, in the tables and in both plots alike (Ruby's
# `each` is its pass).
TITLE = {
  'load' => 'load', 'fetch' => 'fetch hit', 'miss' => 'fetch miss', 'hotfetch' => 'hit, page held',
  'hotmiss' => 'miss, page held', 'pass' => 'pass', 'each' => 'pass', 'keys' => 'keys',
  'length' => 'length', 'overwrite' => 'overwrite N/2', 'delete' => 'delete all', 'ofc' => 'open-fetch-close',
  'fetchcopy' => 'fetch hit, key a copy'
}.freeze
NATIVE_TITLE = TITLE
RUBY = %w[load fetch fetchcopy overwrite miss hotfetch hotmiss each keys length delete ofc].freeze
# Figures of one call over the whole store, on an axis of their own.
PER_STORE = %w[length].freeze
RUBY_ENGINES = %w[hash hash-dup vorb vorb-mapped vorb-locked vorb-shared vorb-sync kyotocabinet sqlite nop].freeze
RUBY_TITLE = { 'hash' => 'Hash', 'hash-dup' => 'Hash, h[k].dup', 'kyotocabinet' => 'KyotoCabinet::DB', 'vorb' => 'VORB', 'vorb-mapped' => 'VORB mapped', 'vorb-locked' => 'VORB locked',
               'vorb-shared' => 'VORB shared', 'vorb-sync' => 'VORB sync',
               'sqlite' => 'SQLite3::Database', 'nop' => 'no store (the loop alone)' }.freeze
# This store's rows, as vorb_bench lists the modes the engine takes, and an
# older engine; what each row's mode promises, in a line.
GUARANTEE = {
  'vorb' => 'the default mode (`vorb_open`): every change is handed to the system with `pwrite` before its call ' \
            'returns, so it survives a killed process, not a power cut; one writer at a time',
  'vorb-mapped' => 'as vorb, but reads go through read-only shared mappings (no system call for a read) and see ' \
                   "other handles' writes at once; the files are the same byte for byte",
  'vorb-shared' => 'any number of reading and writing handles in any processes at once, coordinated through ' \
                   'NAME.lck; a change survives a killed process',
  'vorb-shared-mapped' => 'as vorb shared, reading through the mappings',
  'vorb-sync' => 'every change is on stable storage when its call returns: it survives a power cut',
  'vorb-sync-mapped' => 'as vorb sync, reading through the mappings'
}.freeze

opts = { n: 200_000, runs: 5, cycles: 20_000, out: File.join(HERE, 'results'), quick: false }
OptionParser.new do |o|
  o.on('--bin PATH') { |v| opts[:bin] = v }
  o.on('--ext DIR') { |v| opts[:ext] = v }
  o.on('--quick') { opts.merge!(quick: true, n: 20_000, runs: 3, cycles: 2_000) }
  o.on('--n N', Integer) { |v| opts[:n] = v }
  o.on('--runs R', Integer) { |v| opts[:runs] = v }
  o.on('--cycles C', Integer) { |v| opts[:cycles] = v }
  o.on('--out DIR') { |v| opts[:out] = v }
  o.on('--profile') { opts[:profile] = true }
  o.on('--before-bin PATH') { |v| opts[:before_bin] = v }
  o.on('--before-rev REV') { |v| opts[:before_rev] = v }
  o.on('--before REV') { |v| opts[:before_rev] ||= v } # bench/run's own option
  o.on('--sync-bin PATH') { |v| opts[:sync_bin] = v }
  o.on('--sync-n N', Integer) { |v| opts[:sync_n] = v }
  o.on('--txn-bin PATH') { |v| opts[:txn_bin] = v }
end.parse!
abort 'report.rb: --bin is required' unless opts[:bin]

OUT = opts[:out]
WORK = File.join(OUT, 'work')
FileUtils.mkdir_p(WORK)

# One run: a process; returns its figures.
def parse(text)
  r = { time: {}, sys: {}, check: {}, size: {}, bad: [] }
  text.each_line do |l|
    f = l.split
    case f[0]
    when 'time' then r[:time][f[1]] = [f[2].to_i, f[3].to_f]
    when 'sys' then r[:sys][f[1]] = f[2..].map(&:to_i)
    when 'check'
      r[:check][f[1]] = [f[2].to_i, f[3].to_i]
      r[:bad] << "#{f[1]}: expected #{f[2]}, got #{f[3]}" if f[2] != f[3]
    when 'size' then r[:size][f[1]] = [f[2].to_i, f[3].to_i, f[4]&.to_i]
    when 'mem' then r[:mem] = [f[1].to_i, f[2].to_i]
    when 'rss' then r[:rss] = f[1..4].map(&:to_i)
    when 'pages' then r[:pages] = f[1..3].map(&:to_i)
    end
  end
  r
end

def run(cmd, name)
  dir = File.join(WORK, name)
  FileUtils.rm_rf(dir)
  FileUtils.mkdir_p(dir)
  out = IO.popen(cmd + ['--dir', dir], err: %i[child out], &:read)
  FileUtils.rm_rf(dir)
  r = parse(out)
  r[:failed] = out.lines.last(3).join.strip unless $?.success?
  r
end

def median(a)
  s = a.compact.sort
  return nil if s.empty?
  s.size.odd? ? s[s.size / 2] : (s[s.size / 2 - 1] + s[s.size / 2]) / 2.0
end

# Nanoseconds per operation of each workload, per store: all runs.
def per_op(results, workloads)
  results.transform_values do |runs|
    workloads.to_h do |w|
      [w, runs.map { |r| (t = r[:time][w]) && t[0] > 0 ? t[1] / t[0] : nil }.compact]
    end
  end
end

def spread(values)
  m = median(values)
  return 0 if values.size < 2 || m.nil? || m.zero?
  (values.max - values.min) / m
end

def us(ns) = ns.nil? ? '—' : format(ns >= 100_000 ? '%.0f' : ns >= 10_000 ? '%.1f' : '%.2f', ns / 1000.0)
def ratio(a, b) = a && b && b > 0 ? a / b : nil
def fmt_ratio(r) = r.nil? ? '—' : format(r >= 100 ? '%.0f×' : r >= 10 ? '%.1f×' : '%.2f×', r)
def kib(b) = b.nil? ? '—' : format('%.0f', b / 1024.0)
def mib(kb) = kb.nil? ? '—' : format('%.1f', kb / 1024.0)

bin = opts[:bin]
n, runs, cycles = opts[:n], opts[:runs], opts[:cycles]
listed = IO.popen([bin, '--list'], &:read).lines.to_h { |l| l.chomp.split("\t", 2) }
before_bin, before_rev = opts[:before_bin], opts[:before_rev]
before_bin = nil unless before_bin && File.executable?(before_bin)
own = listed.keys.grep(/\Avorb(-|\z)/)
own << 'vorb-before' if before_bin
stores = own + PEERS.select { |p| listed.key?(p) }
left_out = PEERS - stores
def store_title(s, rev) = s == 'vorb-before' ? "vorb before (#{rev})" : s.start_with?('vorb') ? s.tr('-', ' ') : s
started = Time.now.utc
load_before = File.read('/proc/loadavg').split[0, 3].join(' ')
common = ['--n', n.to_s, '--cycles', cycles.to_s]
cmd_of = lambda do |s|
  next [before_bin, '--store', 'vorb'] + common if s == 'vorb-before'
  [bin, '--store', s] + common
end

# Warm-up: this store's rows first, counting their system calls; then the others.
$stderr.puts "warm-up (N=#{n}, #{runs} runs, #{cycles} open-fetch-close cycles)"
counts = own.to_h do |s|
  r = run(cmd_of.call(s) + ['--count'], s)
  abort "#{s} run failed: #{r[:failed]}" if r[:failed]
  [s, r]
end
counted = counts['vorb']
all_pages, pages, dir_bytes = counted[:pages]
native = { 'floor' => [] }
stores.each { |s| native[s] = [] }
faults = Hash.new { |h, k| h[k] = [] }
(['floor'] + stores - own).each { |s| run(cmd_of.call(s), s) }

order = ['floor'] + stores
runs.times do |round|
  order.rotate(round).each do |s|
    $stderr.puts "round #{round + 1}/#{runs}: #{s}"
    r = run(cmd_of.call(s), s)
    faults[s] << r[:failed] if r[:failed]
    faults[s].concat(r[:bad])
    native[s] << r
  end
end
floor_sys = native['floor'].first[:sys]

# The Ruby half, on the same data, when the extension is there.
ruby = {}
ruby_missing = []
ext = opts[:ext]
if ext && File.exist?(File.join(ext, 'vorb.so'))
  data = File.join(WORK, 'data.bin')
  system(bin, '--dump', data, '--n', n.to_s, exception: true)
  engines = RUBY_ENGINES.select do |e|
    why = IO.popen(['ruby', '-I', ext, File.join(HERE, 'ruby_bench.rb'), '--engine', e, '--settings',
                    '--data', data], err: %i[child out], &:read)
    ruby_missing << "#{RUBY_TITLE[e]}#{" (#{why.lines.last&.strip})" unless why.strip.empty?}" unless $?.success?
    $?.success?
  end
  rcmd = ->(e) { ['ruby', '-I', ext, File.join(HERE, 'ruby_bench.rb'), '--engine', e, '--data', data, '--cycles', cycles.to_s] }
  engines.each { |e| run(rcmd.call(e), "ruby-#{e}") } # warm-up
  engines.each { |e| ruby[e] = [] }
  runs.times do |round|
    engines.rotate(round).each do |e|
      $stderr.puts "ruby round #{round + 1}/#{runs}: #{e}"
      r = run(rcmd.call(e), "ruby-#{e}")
      faults["ruby #{e}"] << r[:failed] if r[:failed]
      faults["ruby #{e}"].concat(r[:bad]) unless e == 'nop'
      ruby[e] << r
    end
  end
  ruby_settings = engines.to_h do |e|
    [e, IO.popen(['ruby', '-I', ext, File.join(HERE, 'ruby_bench.rb'), '--engine', e, '--settings',
                  '--data', data], &:read).strip]
  end
  File.unlink(data)
end

# Profiles: one run of each of this store's modes under perf record.
profiles = {}
if opts[:profile] && system('which perf', out: File::NULL)
  (own - ['vorb-before']).each do |s|
    $stderr.puts "profile: perf record on #{s}"
    dir = File.join(WORK, 'profile')
    FileUtils.mkdir_p(dir)
    pdata = File.join(OUT, "perf-#{s}.data")
    system('perf', 'record', '-q', '-o', pdata, '-g', '--', *cmd_of.call(s), '--dir', dir,
           out: File::NULL, err: File::NULL)
    # Where the time goes by object (kernel, C library, the binary), then the
    # binary's own functions, and the kernel's busiest.
    report = lambda do |*sel, limit|
      out = IO.popen(['perf', 'report', '-i', pdata, '--no-children', '--stdio', '-g', 'none', *sel],
                     err: File::NULL, &:read)
      out.lines.reject { |l| l.start_with?('#') || l.strip.empty? }.first(limit)
         .map { |l| "#{l.sub(/(\s+-)+\s*$/, '').rstrip}\n" }.join
    end
    profiles[s] = "by object:\n#{report.call('--sort', 'dso', 6)}\n" \
                  "functions of the binary (share of the whole run):\n" \
                  "#{report.call('--sort', 'symbol', '--dsos', File.basename(bin), 14)}\n" \
                  "busiest kernel functions:\n#{report.call('--sort', 'symbol', '--dsos', '[kernel.kallsyms]', 8)}"
    File.write(File.join(OUT, "profile-#{s}.txt"), profiles[s])
    FileUtils.rm_rf(dir)
  end
end
load_after = File.read('/proc/loadavg').split[0, 3].join(' ')

# ------------------------------------------------------------------ figures
nat = per_op(native, NATIVE)
med = nat.transform_values { |w| w.transform_values { |v| median(v) } }
floor = med['floor']
rub = per_op(ruby, RUBY)
rmed = rub.transform_values { |w| w.transform_values { |v| median(v) } }
# µs that a Ruby class adds to the C call for one workload; `net` takes the
# cost of the loop alone off too.
added = lambda do |engine, native_store, rw, nw, net|
  a, c = rmed.dig(engine, rw), med.dig(native_store, nw)
  next nil unless a && c
  loop = net && rw != 'each' ? rmed.dig('nop', rw) || 0 : 0
  (a - c - loop) / 1000.0
end
# Every run's figure, for a closer look; and the spread of each figure
# (those of 50 ns or more, and not the single call of `length`, nor the
# loop alone: there the clock's own steps show).
File.open(File.join(OUT, 'runs.tsv'), 'w') do |f|
  f.puts "half\tstore\tworkload\tns per op, run by run"
  { 'native' => nat, 'ruby' => rub }.each do |half, h|
    h.each { |st, ws| ws.each { |w, v| f.puts [half, st, w, *v.map { |x| x.round(1) }].join("\t") } }
  end
end
spreads = { 'native' => nat, 'Ruby' => rub }.flat_map do |half, h|
  h.flat_map do |st, ws|
    ws.filter_map { |w, v| ["#{half} #{st} #{w}", spread(v)] if (median(v) || 0) >= 50 && w != 'length' && st != 'nop' }
  end
end
typical_spread = median(spreads.map(&:last)) || 0
noisiest = spreads.max_by(3, &:last)
spread_of = ->(h, st, w) { spread(h.dig(st, w) || []) }

# Memory: the peak of the whole process (VmHWM) and how far it rose above the
# data set; then RssAnon (the process's own) and RssFile (pages of mapped
# files) above what they were before the open, the highest seen at the end of
# a workload.
memory = lambda do |rs|
  m = ->(f) { median(rs.map { |r| f.call(r) }) }
  { peak: m.call(->(r) { r[:mem]&.[](1) }), up: m.call(->(r) { r[:mem] && r[:mem][1] - r[:mem][0] }),
    anon: m.call(->(r) { r[:rss] && r[:rss][2] - r[:rss][0] }), file: m.call(->(r) { r[:rss] && r[:rss][3] - r[:rss][1] }) }
end
mem = native.transform_values { |rs| memory.call(rs) }
sizes = native.transform_values { |rs| rs.first&.[](:size) || {} }

# ---------------------------------------------------------------- the plots
# Bars grouped by workload, one colour per store, on a log scale whose range
# holds every bar: a bar of a log-scale histogram starts at the bottom of
# the axis, so the bottom must lie below the least figure.
COLOURS = %w[#000000 #1f77b4 #17becf #aec7e8 #ff7f0e #2ca02c #d62728 #9467bd #8c564b #e377c2 #7f7f7f #bcbd22 #ffbb78].freeze
log_range = lambda do |values|
  v = values.compact.select(&:positive?)
  next [0.001, 1] if v.empty?
  [10.0**Math.log10(v.min / 1.5).floor, 10.0**Math.log10(v.max * 1.5).ceil]
end
# One panel: rows are workloads, columns the stores; figures in µs.
panel = lambda do |file, workloads, series, value|
  File.open(file, 'w') do |f|
    f.puts ['"workload"', *series.map { |_, t| "\"#{t}\"" }].join(' ')
    workloads.each do |w|
      f.puts ["\"#{TITLE[w]}\"", *series.map { |s, _| (x = value.call(s, w)) ? format('%.5f', x / 1000.0) : '?' }].join(' ')
    end
  end
  lo, hi = log_range.call(workloads.flat_map { |w| series.map { |s, _| value.call(s, w)&./(1000.0) } })
  <<~GP
    set yrange [#{lo}:#{hi}]
    plot for [c=2:#{series.size + 1}] '#{file}' using c:xtic(1) title columnheader(c) lc rgb word("#{COLOURS.first(series.size).join(' ')}", c - 1)
  GP
end
plot_head = lambda do |png, width|
  <<~GP
    set terminal pngcairo size #{width},720 noenhanced font ",10"
    set output '#{png}'
    set style data histogram
    set style histogram cluster gap 1
    set style fill solid 0.85 border -1
    set boxwidth 0.9
    set logscale y
    set format y "%g"
    set grid ytics
    set key outside right top
    set xtics rotate by -20
    set datafile missing "?"
  GP
end
png = File.join(OUT, 'native.png')
native_series = (['floor'] + stores).map { |s| [s, store_title(s, before_rev)] }
gp = plot_head.call(png, 1600) +
     "set title \"Native workloads, N = #{n}: µs per operation (log scale; the floor is the first bar of each group)\"\n" \
     "set ylabel \"µs per operation\"\n" +
     panel.call(File.join(OUT, 'native.dat'), NATIVE, native_series, ->(s, w) { med.dig(s, w) })
# Without gnuplot the report has its tables and no plots.
gnuplot = lambda do |script|
  IO.popen(['gnuplot'], 'w', err: File::NULL) { |io| io.write(script) } && $?.success?
rescue SystemCallError
  false
end
plotted = gnuplot.call(gp)
unless ruby.empty?
  # Per-call figures on the left, the per-store ones (one call over the whole
  # store) on an axis of their own on the right.
  rpng = File.join(OUT, 'ruby.png')
  series = ruby.keys.reject { |e| e == 'nop' }.map { |e| [e, RUBY_TITLE[e]] }
  value = ->(e, w) { rmed.dig(e, w) }
  gp = plot_head.call(rpng, 1600) +
       "set multiplot title \"Ruby workloads, N = #{n} (log scales)\"\n" \
       "set size 0.78,0.95\nset origin 0,0\nset key inside left top horizontal maxcols 3\n" \
       "set title \"µs per call (per key for pass and keys)\"\nset ylabel \"µs per call\"\n" +
       panel.call(File.join(OUT, 'ruby.dat'), RUBY - PER_STORE, series, value) +
       "set size 0.22,0.95\nset origin 0.78,0\nset key off\n" \
       "set title \"µs per call over the whole store\"\nset ylabel \"µs per call on N pairs\"\nset xtics norotate\n" +
       panel.call(File.join(OUT, 'ruby-store.dat'), PER_STORE, series, value) +
       "unset multiplot\n"
  ruby_plotted = gnuplot.call(gp)
end

# ----------------------------------------------------------------- report
md = []
md << '# vorb benchmarks'
md << ''
md << "#{opts[:quick] ? 'Quick mode' : 'Full mode'}: N = #{n} pairs (keys 8-24 random bytes, values " \
      "50-150 random bytes, fixed seed), #{cycles} open-fetch-close cycles, median of #{runs} runs " \
      'after one warm-up round, stores interleaved (each run a process of its own, the order rotated each round).'
md << ''
cpu = File.read('/proc/cpuinfo')[/model name\s*:\s*(.*)/, 1]
md << "Run #{started.iso8601} to #{Time.now.utc.iso8601} on #{`uname -sr`.strip}, #{cpu}, " \
      "#{`nproc`.strip} cores; load average #{load_before} before, #{load_after} after. " \
      "Files in #{WORK} (#{`df -T #{WORK} | awk 'NR==2 {print $2}'`.strip})."
md << ''
md << "Noise: the spread (max − min) / median of a figure over its #{runs} runs is #{format('%.0f', typical_spread * 100)} % " \
      "for the typical figure; the widest: #{noisiest.map { |k, x| "#{k} #{format('%.0f', x * 100)} %" }.join(', ')}. " \
      'The machine is shared with other work, so differences under about the typical spread are not ' \
      'significant. Every run\'s figures are in `runs.tsv`.'
md << ''
md << '## Native workloads'
md << ''
md << 'Microseconds per operation (load, fetch, delete: per key; pass: per key, reading every value; ' \
      'open-fetch-close: per cycle), and in brackets the multiple of the floor. This store\'s rows, each the same ' \
      'engine opened with other options (the Settings below say which), and what each one promises:'
md << ''
(own - ['vorb-before']).each { |s| md << "- **#{store_title(s, before_rev)}**: #{GUARANTEE.fetch(s, 'a mode of this store')}." }
md << "- **vorb before (#{before_rev})**: the engine of commit #{before_rev} in its default mode." if before_bin
md << ''
md << "| store | #{NATIVE.map { |w| NATIVE_TITLE[w] }.join(' | ')} |"
md << "|---|#{'---:|' * NATIVE.size}"
md << "| **floor** | #{NATIVE.map { |w| "#{us(floor[w])} (1.00×)" }.join(' | ')} |"
stores.each do |s|
  name = own.include?(s) ? "**#{store_title(s, before_rev)}**" : s
  md << "| #{name} | #{NATIVE.map { |w| "#{us(med[s][w])} (#{fmt_ratio(ratio(med[s][w], floor[w]))})" }.join(' | ')} |"
end
md << ''
md << '![native workloads, µs per operation](native.png)' if plotted
md << ''
md << 'The floor: the system calls this design cannot do without, made in the same run on the very ' \
      'files this store makes from the same data set (loaded untimed first: ' \
      "a page file of #{all_pages} pages with holes, #{pages} of them holding pairs, and a directory of " \
      "#{dir_bytes} bytes): one 1024-byte `pread` of the key's page per fetch, hit or miss (the page found by " \
      'walking the directory held in memory); one `pread` and one `pwrite` of it per store, overwrite or ' \
      'delete; one `pread` per page holding pairs for a pass; for open-fetch-close, opening both files, ' \
      'one `fstat`, one read of the first directory block, one page read and two closes. The mapped mode ' \
      'reads without system calls, so it can go below the floor, which is that of the default mode.'
md << ''
md << '### System calls per operation'
md << ''
md << "This store's rows counted through the engine's I/O table (warm-up run), against the floor."
md << ''
cols = own + ['floor']
md << "| workload | #{cols.map { |s| "#{store_title(s, before_rev)}: total | pread | pwrite | other" }.join(' | ')} |"
md << "|---|#{'---:|' * (4 * cols.size)}"
NATIVE.each do |w|
  cells = cols.map do |s|
    r = s == 'floor' ? native['floor'].first : counts[s]
    v, ops = r[:sys][w], r[:time][w][0].to_f
    v ? v.map { |x| format('%.3f', x / ops) } : ['—'] * 4
  end
  md << "| #{NATIVE_TITLE[w]} | #{cells.flatten.join(' | ')} |"
end
md << ''
pf = counted[:sys]['pass-fetch']
if pf
  md << "Of the default mode's pass, the fetches of the keys it returned made #{format('%.3f', pf[0] / counted[:time]['pass'][0].to_f)} " \
        "calls per key (#{format('%.3f', pf[1] / counted[:time]['pass'][0].to_f)} reads); the page they want is the one held, " \
        'so what they read are directory blocks.'
  md << ''
end
md << '"other" is `open`, `close`, `fstat` and `lseek` (a pass looks for the next data past a hole with `SEEK_DATA`), ' \
      'and in the mapped mode also `fcntl`, `mmap`, `mremap` and `munmap`.'
md << ''
if before_bin
  md << "### The default mode against the engine of #{before_rev}"
  md << ''
  md << "Since #{before_rev} a store or delete reads the key's page from the file even when the handle holds it " \
        'and a failed write puts back what the file held. Both engines ran in the same rounds. Difference: ' \
        "(today − #{before_rev}) / #{before_rev}; positive means today is slower. A difference within the two " \
        'spreads (max − min over the runs, / median) is noise.'
  md << ''
  md << "| workload | vorb µs | spread | #{before_rev} µs | spread | difference | calls per op today | #{before_rev} |"
  md << '|---|---:|---:|---:|---:|---:|---:|---:|'
  NATIVE.each do |w|
    a, b = med['vorb'][w], med['vorb-before'][w]
    d = a && b ? (a - b) / b : nil
    calls = %w[vorb vorb-before].map { |s| (v = counts[s][:sys][w]) ? format('%.3f', v[0] / counts[s][:time][w][0].to_f) : '—' }
    md << "| #{NATIVE_TITLE[w]} | #{us(a)} | #{format('%.0f %%', spread_of.call(nat, 'vorb', w) * 100)} | #{us(b)} | " \
          "#{format('%.0f %%', spread_of.call(nat, 'vorb-before', w) * 100)} | #{d ? format('%+.0f %%', d * 100) : '—'} | #{calls.join(' | ')} |"
  end
  md << ''
end
md << '## Memory and disk'
md << ''
md << 'Peak resident memory of the process (VmHWM), and how far it rose above the resident memory it had with ' \
      'the data set made, just before the store was opened (mapped files included). Then the two parts of ' \
      "resident memory apart, each above its value before the open, the highest seen at the end of a workload: " \
      "RssAnon, the process's own memory (heap, caches), and RssFile, pages of files mapped into the process " \
      '(the store files of a store that maps them; these stay in the page cache, shared, and can be dropped ' \
      'by the kernel at any time). File sizes: apparent (`st_size`), allocated (`st_blocks`) and in the page ' \
      'cache (`mincore`: a store that reads more than its data, read-ahead into holes say, shows more cached ' \
      'than allocated), in KiB.'
md << ''
mem_row = lambda do |name, m, sz|
  k = ->(x) { x ? format('%.0f', x) : '—' }
  "| #{name} | #{mib(m[:peak])} | #{k.call(m[:up])} | #{k.call(m[:anon])} | #{k.call(m[:file])} | #{kib(sz['load']&.[](0))} | " \
    "#{kib(sz['load']&.[](1))} | #{kib(sz['load']&.[](2))} | #{kib(sz['delete']&.[](0))} | " \
    "#{kib(sz['delete']&.[](1))} | #{kib(sz['delete']&.[](2))} |"
end
mem_head = 'peak RSS (MiB) | above the data set (KiB) | RssAnon above (KiB) | RssFile above (KiB) | after load: apparent | allocated | cached | after all the workloads and deleting all: apparent | allocated | cached |'
md << "| store | #{mem_head}"
md << '|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'
(['floor'] + stores).each { |s| md << mem_row.call(store_title(s, before_rev), mem[s], sizes[s]) }
md << ''
binding_cost = {}
unless ruby.empty?
  md << '## Ruby workloads'
  md << ''
  md << 'Microseconds per call (load, fetch, miss, delete: per key; `each` and `keys`: per key; ' \
        '`length`: one call on the full store; open-fetch-close: per cycle), and in brackets the multiple of Hash.'
  md << ''
  md << "| class | #{RUBY.map { |w| w == 'each' || w == 'keys' || w == 'length' ? "`#{w}`" : NATIVE_TITLE[w] }.join(' | ')} |"
  md << "|---|#{'---:|' * RUBY.size}"
  ruby.each_key do |e|
    md << "| #{RUBY_TITLE[e]} | #{RUBY.map { |w| "#{us(rmed[e][w])} (#{fmt_ratio(ratio(rmed[e][w], rmed.dig('hash', w)))})" }.join(' | ')} |"
  end
  md << ''
  md << '![Ruby workloads](ruby.png)' if ruby_plotted
  md << ''
  md << "| class | #{mem_head}"
  md << '|---|---:|---:|---:|---:|---:|---:|---:|---:|'
  ruby.each { |e, rs| md << mem_row.call(RUBY_TITLE[e], memory.call(rs), rs.first&.[](:size) || {}) unless e == 'nop' }
  md << ''
  pairs = { 'load' => 'load', 'fetch' => 'fetch', 'miss' => 'miss', 'hotfetch' => 'hotfetch', 'hotmiss' => 'hotmiss',
            'each' => 'pass', 'delete' => 'delete', 'ofc' => 'ofc' }
  classes = { 'vorb' => 'vorb', 'vorb-mapped' => 'vorb-mapped' }.select { |e, s| rmed[e] && med[s] }
  unless classes.empty?
    md << 'What the class adds per call over the C API, on the same data and N: VORB less the native ' \
          'figure of the same mode (`each` against the native pass), and that less the cost of the loop alone ' \
          "(the row without a store; not for `each`, whose loop is the class's own)."
    md << ''
    md << "| µs per call | #{pairs.keys.map { |w| w == 'each' ? '`each`' : NATIVE_TITLE[w] }.join(' | ')} |"
    md << "|---|#{'---:|' * pairs.size}"
    classes.each do |e, s|
      t = RUBY_TITLE[e]
      md << "| #{t} − C | #{pairs.map { |rw, nw| (a = added.call(e, s, rw, nw, false)) ? format('%+.2f', a) : '—' }.join(' | ')} |"
      md << "| #{t} − C − loop | #{pairs.map { |rw, nw| (a = added.call(e, s, rw, nw, true)) ? format('%+.2f', a) : '—' }.join(' | ')} |"
      binding_cost[e] = %w[hotfetch hotmiss].map { |w| [w, added.call(e, s, w, w, true)] }
    end
    md << ''
    md << 'A negative difference means the Ruby figure came out below the C figure it contains: the two are ' \
          'measured in different processes, so this is the run-to-run noise of the larger figure (where the ' \
          'system calls dominate, as in load, fetch and delete, it is larger than the class\'s cost), or, for ' \
          '`each`, a different path to the same work: the class copies the keys of a page before it fetches ' \
          'and yields each of them. Read such a cell as "no cost measurable at this noise", ' \
          'and take the class\'s cost from the columns where the page is held.'
    md << ''
  end
end

# Targets.
md << '## Targets'
md << ''
met = ->(ok) { ok ? 'met' : '**missed**' }
peers = stores - own
# Whether `s` is ahead of every store in `others` on workload w, with the figures.
ahead = lambda do |s, w, others|
  rows = others.map { |o| [o, med.dig(o, w)] }.reject { |_, x| x.nil? }
  mine = med.dig(s, w)
  best = rows.min_by { |_, x| x }
  [mine && rows.all? { |_, x| mine < x }, "#{store_title(s, before_rev)} #{us(mine)} µs; fastest of them: " \
                                           "#{best ? "#{best[0]} #{us(best[1])} µs" : '—'}"]
end
if med['vorb-mapped']
  md << '### Mapped mode'
  md << ''
  %w[fetch miss pass overwrite delete ofc].each do |w|
    ok, text = ahead.call('vorb-mapped', w, peers)
    md << "- #{NATIVE_TITLE[w]} ahead of every peer: #{met.call(ok)} (#{text})."
  end
  load_best = peers.map { |o| [o, med.dig(o, 'load')] }.reject { |_, x| x.nil? }.min_by { |_, x| x }
  if load_best && med.dig('vorb-mapped', 'load')
    r = ratio(med['vorb-mapped']['load'], load_best[1])
    md << "- load within 1.3× of the best peer: #{met.call(r <= 1.3)} (#{fmt_ratio(r)} of #{load_best[0]}'s " \
          "#{us(load_best[1])} µs)."
  end
  sz = sizes['vorb-mapped']&.[]('load')
  if sz && sz[2]
    md << "- The page cache after a mapped load no more than the data it wrote: #{met.call(sz[2] <= sz[1])} " \
          "(#{kib(sz[2])} KiB cached, #{kib(sz[1])} KiB allocated)."
  end
  if rmed['vorb-mapped']
    vm, h = rmed['vorb-mapped'], rmed['hash']
    md << "- Ruby fetch within 2× of Hash: #{met.call(vm['fetch'] <= 2 * h['fetch'])} (#{us(vm['fetch'])} against " \
          "#{us(h['fetch'])} µs: #{fmt_ratio(ratio(vm['fetch'], h['fetch']))})."
    if (hd = rmed['hash-dup'])
      %w[fetch fetchcopy].each do |w|
        md << "- Ruby #{TITLE[w]} within 1.2× of `h[k].dup`: #{met.call(vm[w] <= 1.2 * hd[w])} (#{us(vm[w])} " \
              "against #{us(hd[w])} µs: #{fmt_ratio(ratio(vm[w], hd[w]))})."
      end
    end
    if (kc = rmed['kyotocabinet'])
      %w[load overwrite each].each do |w|
        md << "- Ruby #{TITLE[w]} ahead of the kyotocabinet gem: #{met.call(vm[w] < kc[w])} (#{us(vm[w])} " \
              "against #{us(kc[w])} µs: #{fmt_ratio(ratio(vm[w], kc[w]))})."
      end
    end
  else
    md << '- Ruby, mapped: not measured in this run (see "Left out").'
  end
  md << ''
end
md << '### Default mode'
md << ''
v = med['vorb']
[[%w[fetch miss], 1.3, 'lookups'], [%w[load overwrite delete], 2.2, 'changes']].each do |ws, limit, what|
  rs = ws.map { |w| [w, ratio(v[w], floor[w])] }.reject { |_, r| r.nil? }
  md << "- #{what.capitalize} within #{limit}× of the floor: #{met.call(rs.all? { |_, r| r <= limit })} " \
        "(#{rs.map { |w, r| "#{NATIVE_TITLE[w]} #{fmt_ratio(r)}" }.join(', ')})."
end
sysw = %w[fetch miss hotfetch hotmiss pass].map do |w|
  vo, fo = counted[:sys][w], native['floor'].first[:sys][w]
  [w, vo[0] / counted[:time][w][0].to_f, fo[0] / native['floor'].first[:time][w][0].to_f]
end
cmp = ->(a, b) { (a - b).abs < 0.0005 ? 'as many' : a < b ? 'fewer' : '**more**' }
md << "- Fewer system calls than the floor where the design allows (per operation): " \
      "#{sysw.map { |w, a, b| "#{NATIVE_TITLE[w]} #{format('%.3f', a)} against #{format('%.3f', b)} (#{cmp.call(a, b)})" }.join(', ')}. " \
      'In a random order of keys the page held is seldom the one wanted, so there a fetch reads at least one page.'
ok, text = ahead.call('vorb', 'ofc', peers)
md << "- Ahead of every peer on open-fetch-close: #{met.call(ok)} (#{text})."
mem_peers = peers.map { |s| [s, mem[s][:up]] }.reject { |_, x| x.nil? }
md << "- Ahead of every peer on memory: #{met.call(mem_peers.all? { |_, x| mem['vorb'][:up] < x })} " \
      "(vorb #{format('%.0f', mem['vorb'][:up] || 0)} KiB above the data set; least of the peers " \
      "#{mem_peers.min_by { |_, x| x }&.then { |s, x| "#{s} #{format('%.0f', x)} KiB" }})."
if before_bin
  slower = NATIVE.filter_map do |w|
    a, b = v[w], med['vorb-before'][w]
    next unless a && b
    d = (a - b) / b
    noise = [spread_of.call(nat, 'vorb', w), spread_of.call(nat, 'vorb-before', w)].max
    "#{NATIVE_TITLE[w]} #{format('%+.0f %%', d * 100)} (spread #{format('%.0f %%', noise * 100)})" if d > noise
  end
  md << "- No workload slower than #{before_rev} beyond the spread: #{met.call(slower.empty?)}" \
        "#{slower.empty? ? '' : " (#{slower.join(', ')})"}; the table above has every figure."
end
if rmed['vorb']
  md << '- Ruby: no key/value file store of Ruby is measured beside the class (see bench/README.md).'
else
  md << '- Ruby targets: not measured in this run (the extension `vorb.so` was not there).'
end
md << ''
unless binding_cost.empty?
  md << '### The binding'
  md << ''
  binding_cost.each do |e, adds|
    md << "- #{RUBY_TITLE[e]} adds at most 0.2 µs per call over the C API (the loop's own cost taken off; " \
          'measured where the page is held, since elsewhere the run-to-run noise of the system calls is larger ' \
          "than the figure): #{met.call(adds.all? { |_, a| a && a <= 0.2 })} " \
          "(#{adds.map { |w, a| "#{NATIVE_TITLE[w]} #{a ? format('%+.2f', a) : '—'} µs" }.join(', ')})."
  end
  md << ''
end
profiles.each do |s, text|
  md << "## Where the time goes (#{store_title(s, before_rev)}, `perf record` over one run of all its workloads)"
  md << ''
  md << '```'
  md << text.rstrip
  md << '```'
  md << ''
end

# Durability: one run of vorb_sync_bench on the same file system (its
# figures wait on the disk; a median would take minutes per store).
if opts[:sync_bin] && File.executable?(opts[:sync_bin])
  sync_n = opts[:sync_n] || 2000
  table = `#{opts[:sync_bin]} --n #{sync_n} --dir #{WORK}`
  if $?.success?
    md << '## Durability: syncs per change'
    md << ''
    md << 'Each store with the option it documents for syncing every change (VORB_OPT_SYNC for this one), ' \
          'and vorb_sync every 100 changes; one run, syncs counted by `vorb_sync_bench` itself. "What the ' \
          'count shows" checks each such option against the syncs made: a row with fewer syncs than changes ' \
          'leaves changes to a power cut, whatever its option is called.'
    md << ''
    md << table.rstrip
    md << ''
  end
end

# Transactions: one run of vorb_txn_bench on the same file system.
if opts[:txn_bin] && File.executable?(opts[:txn_bin])
  table = `#{opts[:txn_bin]} --dir #{WORK}`
  if $?.success?
    md << '## Transactions: commits per second'
    md << ''
    md << 'Transactions of 1, 10, 100 and 1000 replaces at random keys, each store with its own ' \
          'transactions (SQLite BEGIN IMMEDIATE/COMMIT in WAL mode, LMDB txn, Kyoto Cabinet ' \
          'begin_transaction/end_transaction, tkrzw set_multi), with and without a sync at each commit; ' \
          'then reader processes beside a writer committing transactions.'
    md << ''
    md << table.rstrip
    md << ''
  end
end

md << '## Settings'
md << ''
md << 'Every peer is set to hand each change to the operating system before the call returns and never ' \
      'to fsync, without file locking where that can be turned off, and with a hash table where it has one. ' \
      'Each is driven through its own native C API; the compatibility layers some of them carry are not used.'
md << ''
listed.each { |s, text| md << "- **#{store_title(s, before_rev)}**: #{text}" }
md << "- **vorb before (#{before_rev})**: the engine of commit #{before_rev}, built from its `store/` into `vorb_bench_before`; vorb_open as for vorb." if before_bin
md << "- **floor**: plain `pread`/`pwrite`/`open`/`fstat`/`close` as described above."
md << ''
unless ruby.empty?
  ruby_settings.each { |e, text| md << "- Ruby **#{RUBY_TITLE[e]}**: #{text}" }
  md << ''
end
# The shared mode: its own binary, beside vorb_bench (bench/run builds it).
shared_bin = File.join(File.dirname(bin), 'vorb_shared_bench')
if File.executable?(shared_bin)
  dir = File.join(WORK, 'shared')
  FileUtils.mkdir_p(dir)
  out = IO.popen([shared_bin, '--n', [n, 100_000].min.to_s, '--seconds', opts[:quick] ? '0.5' : '2',
                  '--dir', dir], err: %i[child out], &:read)
  FileUtils.rm_rf(dir)
  look, write, readers, unmapped = {}, {}, Hash.new { |h, k| h[k] = {} }, Hash.new { |h, k| h[k] = {} }
  writer, writer_unmapped, lmdb = {}, {}, {}
  out.each_line do |l|
    f = l.split
    case f[0]
    when 'lookup' then look[f[1]] = f[2].to_f
    when 'write' then write[f[1]] = f[2].to_f
    when 'readers' then readers[f[1].to_i][f[2].to_i] = f[3].to_f
    when 'writer' then writer[f[1].to_i] = f[2].to_f
    when 'readers-unmapped' then unmapped[f[1].to_i][f[2].to_i] = f[3].to_f
    when 'writer-unmapped' then writer_unmapped[f[1].to_i] = f[2].to_f
    when 'lmdb-readers' then lmdb[f[1].to_i] = f[2].to_f
    end
  end
  md << '## Shared mode'
  md << ''
  md << "`vorb_shared_bench`, #{[n, 100_000].min} pairs.  ns per operation in one process, and the ratio of " \
        'the shared mode to the same reads without it:'
  md << ''
  md << '| | mapped | shared mapped | ratio | default | shared | ratio |'
  md << '|---|---|---|---|---|---|---|'
  [['lookup', look], ['write', write]].each do |name, h|
    md << "| #{name} | #{h['mapped']&.round} | #{h['shared-mapped']&.round} | " \
          "#{fmt_ratio(ratio(h['shared-mapped'], h['mapped']))} | #{h['default']&.round} | " \
          "#{h['shared']&.round} | #{fmt_ratio(ratio(h['shared'], h['default']))} |"
  end
  md << ''
  md << 'Lookups per second summed over shared reader processes, mapped and reading with `pread`, beside ' \
        'no writer and beside one (its stores per second after each), and over as many processes reading ' \
        'an LMDB environment of the same pairs (one read transaction renewed a lookup), with the ratio ' \
        'of each shared row beside no writer to it:'
  md << ''
  md << '| readers | mapped: no writer | one writer | writer stores/s | pread: no writer | one writer | ' \
        'writer stores/s | LMDB | mapped / LMDB | pread / LMDB |'
  md << '|---|---|---|---|---|---|---|---|---|---|'
  readers.keys.sort.each do |r|
    md << "| #{r} | #{readers[r][0]&.round} | #{readers[r][1]&.round} | #{writer[r]&.round} | " \
          "#{unmapped[r][0]&.round} | #{unmapped[r][1]&.round} | #{writer_unmapped[r]&.round} | " \
          "#{lmdb[r]&.round || '—'} | #{fmt_ratio(ratio(readers[r][0], lmdb[r]))} | " \
          "#{fmt_ratio(ratio(unmapped[r][0], lmdb[r]))} |"
  end
  md << ''
end

md << '## Left out'
md << ''
md << (left_out.empty? ? '- Every native peer was built and run.' : "- Native peers not built (package missing or did not build): #{left_out.join(', ')}.")
md << '- PStore: left out; this project does not load the key/value file libraries that ship with Ruby.'
md << "- Ruby classes not run: #{ruby_missing.join('; ')}." unless ruby_missing.empty?
md << '- The Ruby half: not run, `vorb.so` was not found.' if ruby.empty?
md << "- vorb before: #{opts[:before_bin]} was not there." if opts[:before_bin] && !before_bin
md << ''
bad = faults.reject { |_, v| v.empty? }
unless bad.empty?
  md << '## Faults seen'
  md << ''
  bad.each { |s, list| list.uniq.first(5).each { |x| md << "- #{s}: #{x}" } }
  md << ''
end

report = File.join(OUT, 'report.md')
File.write(report, md.join("\n"))
FileUtils.rm_rf(WORK)
puts report
