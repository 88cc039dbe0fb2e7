# Everything runs against the project-local library .rlib, which the deps
# targets fill from CRAN on first use.
export R_LIBS_USER := $(CURDIR)/.rlib
export QUORVIAL_LIB := $(CURDIR)/.rlib
RSCRIPT := Rscript --no-save --no-restore

.PHONY: deps deps-suggests deps-bench install forecast test check bench m3 clean

deps:
	@mkdir -p .rlib
	$(RSCRIPT) tools/install-deps.R core

deps-suggests:
	@mkdir -p .rlib
	$(RSCRIPT) tools/install-deps.R suggests

deps-bench:
	@mkdir -p .rlib
	$(RSCRIPT) tools/install-deps.R bench

install: deps
	R CMD INSTALL --preclean --no-multiarch -l .rlib .

# The main job: a real forecast on a series that ships with R.
forecast: deps-suggests install
	$(RSCRIPT) tools/run-forecast.R

test: deps-suggests install
	$(RSCRIPT) -e 'options(warn = 1); testthat::test_dir("tests/testthat", package = "Quorvial", load_package = "installed", reporter = testthat::ProgressReporter$$new(show_praise = FALSE), stop_on_failure = TRUE)'

check: deps-suggests
	rm -rf check && mkdir -p check
	cd check && R CMD build --no-build-vignettes .. && _R_CHECK_FORCE_SUGGESTS_=false R CMD check --no-manual Quorvial_*.tar.gz

bench: deps-bench install
	$(RSCRIPT) bench/design.R
	$(RSCRIPT) bench/quantiles.R
	$(RSCRIPT) bench/workflow.R

clean:
	rm -rf check src/*.o src/*.so
