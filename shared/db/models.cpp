/*
 * Collects the table definitions of all 26 record types, each fetched through table_of<T>(), into
 * the one list that Base::metadata returns.
 */
#include "shared/db/models.hpp"

namespace shared::db {

const std::vector<const Table*>& Base::metadata() {
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe; every later call returns the same vector in this fixed order.
  static const std::vector<const Table*> tables{
      &table_of<Customer>(),           &table_of<Project>(),          &table_of<ProjectMessage>(),
      &table_of<DevelopmentSession>(), &table_of<DevelopmentLog>(),   &table_of<HumanDecision>(),
      &table_of<DailyReport>(),        &table_of<TimeEntry>(),        &table_of<AgentInstruction>(),
      &table_of<Config>(),             &table_of<ProjectFeature>(),   &table_of<ProjectTask>(),
      &table_of<SmokeTestPlan>(),      &table_of<SmokeTestResult>(),  &table_of<DeploymentPlan>(),
      &table_of<QAQuestion>(),         &table_of<QABugReport>(),      &table_of<ReleaseChecklist>(),
      &table_of<PreviewSession>(),     &table_of<DemoAccess>(),       &table_of<DemoFeedback>(),
      &table_of<OpensourceContribution>(), &table_of<PortfolioProject>(), &table_of<ComponentHeartbeat>(),
      &table_of<BuildArtifact>(),      &table_of<AgentTokenUsage>(),
  };
  return tables;
}

}  // namespace shared::db
