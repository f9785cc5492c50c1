//! alacritty_driver FILE COLS ROWS REPS CHUNK: feeds FILE to a fresh
//! alacritty_terminal Term of COLS x ROWS (10,000 lines of history, as ours
//! keeps) in CHUNK-byte pieces, REPS times, and prints the best time in seconds.

use alacritty_terminal::ansi::Processor;
use alacritty_terminal::config::Config;
use alacritty_terminal::event::VoidListener;
use alacritty_terminal::grid::Dimensions;
use alacritty_terminal::index::{Column, Line, Point};
use alacritty_terminal::Term;

struct Size {
    columns: usize,
    screen_lines: usize,
}

impl Dimensions for Size {
    fn total_lines(&self) -> usize {
        self.screen_lines
    }
    fn screen_lines(&self) -> usize {
        self.screen_lines
    }
    fn columns(&self) -> usize {
        self.columns
    }
}

/// CPU time of this thread, as terminal_bench measures its own engines.
fn thread_seconds() -> f64 {
    let mut ts = libc::timespec { tv_sec: 0, tv_nsec: 0 };
    unsafe { libc::clock_gettime(libc::CLOCK_THREAD_CPUTIME_ID, &mut ts) };
    ts.tv_sec as f64 + ts.tv_nsec as f64 * 1e-9
}

fn main() {
    let args: Vec<String> = std::env::args().collect();
    if args.len() != 6 {
        eprintln!("usage: alacritty_driver FILE COLS ROWS REPS CHUNK");
        std::process::exit(2);
    }
    let bytes = std::fs::read(&args[1]).expect("corpus");
    let size = Size { columns: args[2].parse().unwrap(), screen_lines: args[3].parse().unwrap() };
    let reps: usize = args[4].parse().unwrap();
    let chunk: usize = args[5].parse().unwrap();
    let mut config = Config::default();
    config.scrolling.set_history(10_000);

    let mut best = f64::MAX;
    let mut sink = 0u64; // keeps the work observable
    for _ in 0..reps {
        let start = thread_seconds();
        let mut term = Term::new(&config, &size, VoidListener);
        let mut parser = Processor::new();
        for piece in bytes.chunks(chunk) {
            for &b in piece {
                parser.advance(&mut term, b);
            }
        }
        best = best.min(thread_seconds() - start);
        let cell = &term.grid()[Point::new(Line(0), Column(0))];
        sink = sink.wrapping_add(cell.c as u64);
    }
    println!("{:.6}", best);
    std::hint::black_box(sink);
}
