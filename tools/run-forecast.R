# First real job: filter the Nile flows with a few smoothing weights and print
# the residual sum of squares of each.
library(Quorvial)
y <- as.numeric(Nile)
alpha <- c(0.05, 0.1, 0.25, 0.5, 0.9)
fit <- ets_filter(y, init_states = matrix(y[1], length(alpha), 1),
                  params = cbind(alpha = alpha))
print(data.frame(alpha = alpha, RSS = fit$RSS[, 1]))
