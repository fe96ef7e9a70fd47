# Running the chains of a fit: one in this session, several as futures (in parallel under any
# future plan, with the same streams of random numbers whatever the plan), with their seeds, the
# stop file through which an interrupt or a failed chain ends the others, and the progress bar.

# Runs the chains, one through the native fit directly, several as futures (so in parallel
# under any future plan, with the same streams of random numbers whatever the plan). Every
# chain returns only its compact results. With `progress`, the chains report to one progress
# bar through progressr, from future workers too.
run_chains <- function(spec, chains, control) {
  run <- function() {
    steps <- chains * total_iterations(control)
    report <- if (control$progress) progressr::progressor(steps = steps)
    # Workers do not see the interrupts of this session: when it is interrupted, a file tells
    # the chains still running (through their progress callback) to stop.
    stop_file <- if (chains > 1) tempfile("quorle-stop-")
    session <- Sys.getpid()
    one_chain <- function(chain) {
      progress <- chain_callback(report, stop_file)
      if (Sys.getpid() == session) return(native_chain(spec, progress))
      # A worker started from a terminal is interrupted together with the session (Ctrl-C
      # reaches the whole process group). Its chain then ends with an error, which future
      # returns like any result; an interrupt would leave the future unanswered and the worker
      # unavailable to later fits.
      tryCatch(native_chain(spec, progress), interrupt = function(e) {
        stop("The fit was interrupted, so this chain stopped.", call. = FALSE)
      })
    }
    if (chains == 1) return(list(one_chain(1)))
    parallel_chains(one_chain, chains, stop_file)
  }
  if (!control$progress) return(run())
  progressr::with_progress(run(), handlers = progress_handlers(), enable = TRUE)
}

# One future per chain. A future is created only when a worker is free to take it, and with
# interrupts held back while its call is sent and while a reply is read, so that an interrupt
# never cuts a message to or from a worker in half: interrupts are taken only between polls. On
# an interrupt the stop file is written, the stopped chains' replies are collected and the
# workers are restarted before the interrupt goes on. The first chain that fails (its worker
# died, or the chain stopped with an error) ends the others the same way, since their work could
# not be returned anyway. Under a sequential plan a future runs its chain as it is created, which
# must stay interruptible.
parallel_chains <- function(one_chain, chains, stop_file) {
  seeds <- chain_seeds(chains)
  # Removed once every chain has ended, after an interrupt too (the handler below has run).
  on.exit(unlink(stop_file), add = TRUE)
  in_session <- inherits(future::plan(), "uniprocess")
  futures <- list()
  launch <- function(chain) {
    future::future(one_chain(chain), seed = seeds[[chain]], packages = "QUORLE",
                   label = sprintf("QUORLE chain %d", chain))
  }
  stop_chains <- function() {
    file.create(stop_file)
    # The chains see the stop file within a fraction of a second and reply. A worker that was
    # interrupted itself (Ctrl-C in a terminal reaches the whole process group) just after its
    # chain ended may never reply: its work loop drops the reply on an interrupt. So wait a few
    # seconds at most; the restart replaces every worker either way.
    finished <- await_futures(futures, seconds = 5)
    for (f in futures[finished]) {
      suspendInterrupts(tryCatch(future::value(f, signal = FALSE), error = function(e) NULL))
    }
  }
  end_on_failure <- function(failure) {
    if (is.null(failure)) return(invisible())
    stop_chains()
    if (!failure$worker) stop(failure$error)
    restart_workers()
    stop(worker_failure_message(failure), call. = FALSE)
  }
  withCallingHandlers({
    for (chain in seq_len(chains)) {
      if (in_session) {
        futures[[chain]] <- launch(chain)
        end_on_failure(chain_failure(futures))
        next
      }
      while (suspendInterrupts(free_workers(futures)) < 1) {
        end_on_failure(suspendInterrupts(chain_failure(futures)))
        Sys.sleep(0.05)
      }
      launched <- suspendInterrupts(tryCatch(launch(chain), FutureError = function(e) e))
      if (inherits(launched, "FutureError")) {
        end_on_failure(list(chain = chain, worker = TRUE, error = launched))
      }
      futures[[chain]] <- launched
    }
    repeat {
      end_on_failure(suspendInterrupts(chain_failure(futures)))
      # A worker that dies between the two polls counts as unresolved here and is found by the
      # next poll for failures.
      resolved <- function(f) isTRUE(tryCatch(future::resolved(f), error = function(e) FALSE))
      if (all(suspendInterrupts(vapply(futures, resolved, logical(1))))) break
      Sys.sleep(0.05)
    }
    suspendInterrupts(future::value(futures))
  }, interrupt = function(e) {
    stop_chains()
    restart_workers()
  })
}

# The first chain among `futures` that failed: its worker could not be reached (it died, or its
# connection broke), or its chain ended with an error. NULL while none has. Only resolved
# futures' results are read, and a result once read is kept by its future.
chain_failure <- function(futures) {
  for (chain in seq_along(futures)) {
    f <- futures[[chain]]
    done <- tryCatch(future::resolved(f), error = function(e) e)
    if (inherits(done, "error")) return(list(chain = chain, worker = TRUE, error = done))
    if (!isTRUE(done)) next
    result <- tryCatch(future::result(f), error = function(e) e)
    if (inherits(result, "error")) return(list(chain = chain, worker = TRUE, error = result))
    for (condition in result$conditions) {
      if (inherits(condition$condition, "error")) {
        return(list(chain = chain, worker = FALSE, error = condition$condition))
      }
    }
  }
  NULL
}

worker_failure_message <- function(failure) {
  reason <- conditionMessage(failure$error)
  reported <- regmatches(reason, regexpr("reason reported was [^.]*", reason))
  sprintf(paste0("The future worker running chain %d stopped before the chain ended%s. The ",
                 "other chains were stopped, and the future plan's workers were restarted so ",
                 "that the plan can be used again; rerun the fit."),
          failure$chain, if (length(reported)) sprintf(" (the %s)", reported) else "")
}

# The number of free workers of the plan. A worker counts as free again only once its last
# future has been seen resolved, so the launched futures are polled first (with more chains
# than workers, the count would otherwise never rise).
free_workers <- function(futures) {
  for (f in futures) tryCatch(future::resolved(f), error = function(e) NULL)
  # A plan whose worker died may fail to count its workers; the failed chain is found next.
  tryCatch(future::nbrOfFreeWorkers(), error = function(e) 0)
}

# Polls the futures until all are resolved (or `seconds` have passed), reading the workers'
# messages (results, progress) with interrupts held back; returns which are resolved.
await_futures <- function(futures, seconds = Inf) {
  deadline <- Sys.time() + seconds
  done <- function(f) {
    isTRUE(tryCatch(future::resolved(f), error = function(e) TRUE))
  }
  repeat {
    finished <- suspendInterrupts(vapply(futures, done, logical(1)))
    if (all(finished) || Sys.time() > deadline) break
    Sys.sleep(0.05)
  }
  finished
}

# After an interrupt the connections to cluster workers may be out of step (a message cut by the
# interrupt); setting the plan again starts fresh workers for the next fit.
restart_workers <- function() {
  strategy <- future::plan("list")
  future::plan(future::sequential)
  future::plan(strategy)
}

# One L'Ecuyer-CMRG stream per chain (the convention of future's seed = TRUE): a seed drawn
# with R's generator, so that set.seed() fixes the chains, and successive streams from it. R's
# generator is left as it was after that one draw.
chain_seeds <- function(chains) {
  first <- sample.int(.Machine$integer.max, 1)
  restore <- saved_seed()
  on.exit(restore(), add = TRUE)
  RNGkind("L'Ecuyer-CMRG")
  set.seed(first)
  seeds <- list(get(".Random.seed", envir = globalenv()))
  for (chain in seq_len(chains - 1)) seeds[[chain + 1]] <- parallel::nextRNGStream(seeds[[chain]])
  seeds
}

# R's generator state as it is now, and a function that puts it back (removing .Random.seed when
# there was none), for code that draws from a seed of its own and must leave the session's
# stream as it found it.
saved_seed <- function() {
  env <- globalenv()
  had <- exists(".Random.seed", envir = env, inherits = FALSE)
  old <- if (had) get(".Random.seed", envir = env, inherits = FALSE)
  function() {
    if (had) {
      assign(".Random.seed", old, envir = env)
    } else if (exists(".Random.seed", envir = env, inherits = FALSE)) {
      rm(".Random.seed", envir = env)
    }
  }
}

# The native chain calls this a few times a second with the iterations done and its total.
chain_callback <- function(report, stop_file) {
  if (is.null(report) && is.null(stop_file)) return(NULL)
  reported <- 0
  function(done, total) {
    if (!is.null(stop_file) && file.exists(stop_file)) {
      stop("The fit was interrupted, so this chain stopped.", call. = FALSE)
    }
    if (!is.null(report)) {
      report(amount = done - reported)
      reported <<- done
    }
  }
}

# The user's progressr handlers when set; otherwise a bar with the time remaining (from the
# progress package, or a plain text bar without it), shown once a fit has run a few seconds.
progress_handlers <- function() {
  if (!is.null(getOption("progressr.handlers"))) return(progressr::handlers())
  if (requireNamespace("progress", quietly = TRUE)) {
    return(progressr::handler_progress(
      format = "QUORLE [:bar] :percent, :eta left", show_after = 3, clear = TRUE))
  }
  progressr::handler_txtprogressbar()
}
